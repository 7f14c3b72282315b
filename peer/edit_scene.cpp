/*
 * Holds a made-up OBS setup and turns it into the replies of the edit link. The model starts from
 * default_edit_model(), optionally overlaid by a JSON seed, and is then changed by the code that
 * handles requests. The reply builders take it as const and join JSON text by hand, so strings
 * must pass through json_quote and coordinates through edit_number. The frame picture is painted
 * from the same items, so a moved or hidden item shows there as well.
 */
#include "peer/edit_scene.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <stdexcept>

#include "capture/jpeg.h"
#include "common/bytes/base64.h"
#include "common/json/json.h"
#include "common/json/json_quote.h"
#include "common/bytes/sha256.h"

namespace qvpeer {
namespace {

std::string q(std::string_view s) { return qv::json_quote(s); }
std::string b(bool v) { return v ? "true" : "false"; }

// Like flag and text below, keeps the fallback when the member is absent or of the wrong type, so
// a seed needs to name only what it changes.
double num(const qv::JsonValue& v, double fallback) {
    if (!v.is_number()) return fallback;
    try {
        return std::stod(v.text);
    } catch (const std::logic_error&) {
        return fallback;
    }
}
bool flag(const qv::JsonValue& v, bool fallback) { return v.is_literal() ? v.text == "true" : fallback; }
std::string text(const qv::JsonValue& v, const std::string& fallback) { return v.is_string() ? v.text : fallback; }

// Frame picture size.
constexpr int frame_w = 320, frame_h = 180;

}  // namespace

// The pointer leads into scenes and goes stale when that vector grows or is replaced. The first
// match wins; an unknown uuid gives nullptr.
EditScene* EditModel::scene(std::string_view uuid) {
    for (EditScene& s : scenes)
        if (s.uuid == uuid) return &s;
    return nullptr;
}

// An empty sid is what marks "no session", so these fields must be cleared together. Scenes, grant
// and n stay, and calling it with no session open changes nothing.
void EditModel::end_session() {
    sid.clear();
    key.clear();
    last_seq = 0;
    last_reply.clear();
    undo.reset();
}

std::string edit_number(double v) {
    // Whole values print without a fraction: 1440.0 becomes 1440. The 1e15 limit keeps the cast
    // within long long.
    if (std::isfinite(v) && v == std::floor(v) && std::fabs(v) < 1e15) return std::to_string(static_cast<long long>(v));
    char buf[40];
    // Six significant digits: 0.5 stays 0.5 and 1234.5678 becomes 1234.57. NaN and infinity have
    // no JSON form and become 0.
    std::snprintf(buf, sizeof buf, "%.6g", std::isfinite(v) ? v : 0.0);
    return buf;
}

EditModel default_edit_model() {
    EditModel m;
    // Fields not set here, such as scale, rotation and lock, keep the defaults of EditItem.
    auto item = [](std::uint64_t id, const char* src, const char* name, const char* kind, double x, double y, int w,
                   int h) {
        EditItem i;
        i.id = id;
        i.source = src;
        i.name = name;
        i.kind = kind;
        i.x = x;
        i.y = y;
        i.w = w;
        i.h = h;
        return i;
    };
    EditScene game{"5c1e0001-0000-4000-8000-00000000a001", "Game", true, true, {}};
    game.items = {item(1, "50a0c001-0000-4000-8000-00000000b001", "Game capture", "game_capture", 0, 0, 1920, 1080),
                  item(2, "50a0c001-0000-4000-8000-00000000b002", "Webcam", "dshow_input", 1440, 760, 480, 270),
                  item(3, "50a0c001-0000-4000-8000-00000000b003", "Alerts", "browser_source", 660, 40, 600, 200)};
    EditScene chat{"5c1e0001-0000-4000-8000-00000000a002", "Just chatting", true, true, {}};
    // The webcam has the source uuid it has in the first scene but item id 1 instead of 2: a
    // source can be shared, an item belongs to its scene.
    chat.items = {item(1, "50a0c001-0000-4000-8000-00000000b002", "Webcam", "dshow_input", 240, 135, 1440, 810)};
    EditScene brb{"5c1e0001-0000-4000-8000-00000000a003", "Be right back", false, true, {}};
    brb.items = {item(1, "50a0c001-0000-4000-8000-00000000b004", "Slate", "image_source", 0, 0, 1920, 1080)};
    m.scenes = {game, chat, brb};
    m.program = game.uuid;
    m.audio = {{"a0d10001-0000-4000-8000-00000000c001", "Game sound", "game", false, 0, 0},
               {"a0d10001-0000-4000-8000-00000000c002", "Mic", "mic", false, -6, 1},
               {"a0d10001-0000-4000-8000-00000000c003", "Music", "music", true, -12, 2}};
    return m;
}

// Overlays a seed on the model passed in. Fields are written as they are read, so after a false
// return m may be partly changed and should be dropped.
bool parse_edit_seed(std::string_view json, EditModel& m, std::string& error) {
    bool is_object = false;
    const qv::JsonValue v = qv::json_try_parse(json, &is_object);
    if (!is_object) {
        error = "the scene seed is not a JSON object";
        return false;
    }
    m.run = text(v.get("run"), m.run);
    m.collection = text(v.get("collection"), m.collection);
    m.n = static_cast<std::uint64_t>(num(v.get("n"), static_cast<double>(m.n)));
    m.state = text(v.get("state"), m.state);
    m.grant = flag(v.get("grant"), m.grant);
    m.active = flag(v.get("active"), m.active);
    m.vcam_on = flag(v.get("vcam_on"), m.vcam_on);
    m.ctx = text(v.get("ctx"), m.ctx);
    const qv::JsonValue& canvas = v.get("canvas");
    m.canvas_w = static_cast<int>(num(canvas.get("w"), m.canvas_w));
    m.canvas_h = static_cast<int>(num(canvas.get("h"), m.canvas_h));
    m.fps = static_cast<int>(num(canvas.get("fps"), m.fps));
    if (v.get("scenes").is_array()) {
        // A scenes array replaces the whole list and is not merged. An empty array leaves no
        // scenes, which then fails the program check at the end.
        m.scenes.clear();
        for (const qv::JsonValue& s : v.get("scenes").items) {
            EditScene sc;
            sc.uuid = text(s.get("uuid"), "");
            // Read after the uuid, which stands in for a missing name.
            sc.name = text(s.get("name"), sc.uuid);
            sc.editable = flag(s.get("editable"), true);
            sc.can_switch = flag(s.get("switch"), true);
            for (const qv::JsonValue& i : s.get("items").items) {
                EditItem it;
                it.id = static_cast<std::uint64_t>(num(i.get("id"), 0));
                it.source = text(i.get("source"), "");
                it.name = text(i.get("name"), "");
                it.kind = text(i.get("kind"), "");
                it.visible = flag(i.get("visible"), true);
                it.locked = flag(i.get("locked"), false);
                it.x = num(i.get("x"), 0);
                it.y = num(i.get("y"), 0);
                // Scale defaults to 1 because the frame picture multiplies the size by it; 0 would
                // draw nothing.
                it.sx = num(i.get("sx"), 1);
                it.sy = num(i.get("sy"), 1);
                it.rot = num(i.get("rot"), 0);
                it.align = static_cast<int>(num(i.get("align"), 5));
                it.w = static_cast<int>(num(i.get("w"), 0));
                it.h = static_cast<int>(num(i.get("h"), 0));
                sc.items.push_back(it);
            }
            if (sc.uuid.empty()) {
                error = "every scene needs a uuid";
                return false;
            }
            m.scenes.push_back(sc);
        }
    }
    if (v.get("audio").is_array()) {
        // Replaces the list like the scenes. A missing kind becomes "other", which matches none of
        // the three kinds that edit_meters_json looks for.
        m.audio.clear();
        for (const qv::JsonValue& a : v.get("audio").items)
            m.audio.push_back({text(a.get("uuid"), ""), text(a.get("name"), ""), text(a.get("kind"), "other"),
                               flag(a.get("muted"), false), static_cast<int>(num(a.get("db"), 0)),
                               static_cast<int>(num(a.get("slot"), 0))});
    }
    // Without a program member the first scene is chosen, even if the model had another program
    // before. This must follow the scenes so that the new list is the one searched.
    m.program = text(v.get("program"), m.scenes.empty() ? std::string() : m.scenes.front().uuid);
    if (m.scene(m.program) == nullptr) {
        error = "the program scene is not one of the scenes";
        return false;
    }
    return true;
}

std::string edit_index_json(const EditModel& m) {
    std::string scenes;
    for (const EditScene& s : m.scenes) {
        if (!scenes.empty()) scenes += ",";
        scenes += "{\"uuid\":" + q(s.uuid) + ",\"name\":" + q(s.name) + ",\"editable\":" + b(s.editable) +
                  ",\"switch\":" + b(s.can_switch) + "}";
    }
    // Only layout editing depends on the state: anything but "idle" turns it off, while the other
    // permissions follow the grant alone and meters stay true.
    const bool idle = m.state == "idle";
    return "{\"t\":\"edit.index\",\"v\":1,\"grant\":" + b(m.grant) + ",\"state\":" + q(m.state) +
           ",\"program_scene\":" + q(m.program) + ",\"scenes\":[" + scenes + "],\"ctx\":" + q(m.ctx) +
           ",\"rev\":" + q(m.rev()) + ",\"session\":" + b(!m.sid.empty()) + ",\"can\":{\"switch\":" + b(m.grant) +
           ",\"layout\":" + b(m.grant && idle) + ",\"mute\":" + b(m.grant) + ",\"volume\":" + b(m.grant) +
           ",\"vcam\":" + b(m.grant) + ",\"meters\":true},\"canvas\":{\"w\":" + std::to_string(m.canvas_w) +
           ",\"h\":" + std::to_string(m.canvas_h) + "},\"video\":{\"w\":" + std::to_string(m.canvas_w) +
           ",\"h\":" + std::to_string(m.canvas_h) + ",\"fps\":" + std::to_string(m.fps) +
           "},\"vcam_on\":" + b(m.vcam_on) + ",\"vcam_failed\":false,\"studio\":false,\"more\":false}";
}

// Lists the items of the program scene. It searches by hand because scene() gives a writable
// pointer and cannot be called on a const model; with no match the name and list are empty.
std::string edit_items_json(const EditModel& m) {
    const EditScene* s = nullptr;
    for (const EditScene& c : m.scenes)
        if (c.uuid == m.program) s = &c;
    std::string items;
    if (s != nullptr) {
        for (const EditItem& i : s->items) {
            if (!items.empty()) items += ",";
            items += "{\"source\":" + q(i.source) + ",\"id\":" + std::to_string(i.id) + ",\"locked\":" + b(i.locked) +
                     ",\"name\":" + q(i.name) + ",\"kind\":" + q(i.kind) + ",\"visible\":" + b(i.visible) + "}";
        }
    }
    return "{\"t\":\"edit.items\",\"v\":1,\"scene\":" + q(m.program) + ",\"name\":" + q(s ? s->name : "") +
           ",\"more\":false,\"items\":[" + items + "]}";
}

// Does not check the session or whether the scene is editable; the caller must. Bounds and crop
// are constants, as the model has no such values.
std::string edit_scene_json(const EditModel& m, const EditScene& s) {
    std::string items;
    for (const EditItem& i : s.items) {
        if (!items.empty()) items += ",";
        items += "{\"id\":" + std::to_string(i.id) + ",\"source\":" + q(i.source) + ",\"name\":" + q(i.name) +
                 ",\"kind\":" + q(i.kind) + ",\"visible\":" + b(i.visible) + ",\"locked\":" + b(i.locked) +
                 ",\"pos\":{\"x\":" + edit_number(i.x) + ",\"y\":" + edit_number(i.y) + "},\"scale\":{\"x\":" +
                 edit_number(i.sx) + ",\"y\":" + edit_number(i.sy) + "},\"rot\":" + edit_number(i.rot) +
                 ",\"align\":" + std::to_string(i.align) +
                 ",\"bounds\":{\"type\":\"none\",\"x\":0,\"y\":0},\"crop\":{\"l\":0,\"t\":0,\"r\":0,\"b\":0},\"w\":" +
                 std::to_string(i.w) + ",\"h\":" + std::to_string(i.h) + "}";
    }
    // can_undo says that a snapshot exists, which may belong to another scene than the one listed.
    return "{\"t\":\"edit.scene\",\"v\":1,\"sid\":" + q(m.sid) + ",\"scene\":" + q(s.uuid) + ",\"name\":" + q(s.name) +
           ",\"rev\":" + q(m.rev()) + ",\"canvas\":{\"w\":" + std::to_string(m.canvas_w) +
           ",\"h\":" + std::to_string(m.canvas_h) + "},\"can_undo\":" + b(m.undo.has_value()) + ",\"items\":[" +
           items + "]}";
}

// Sends the rows from `from` onwards, plus compact fields for the whole list. A client that
// already holds the rows repeats meta and asks beyond them: with three sounds and from 3, rows is
// empty while mm, fd and tk are still complete.
std::string edit_meters_json(const EditModel& m, std::string_view meta_in, int from) {
    std::string list;
    // Fingerprints only what a client may keep: uuid, name and slot. Mute and fader are left out
    // because mm and fd carry them in each answer, so changing them does not force a reload.
    for (const EditAudio& a : m.audio) list += a.uuid + "|" + a.name + "|" + std::to_string(a.slot) + "\n";
    const std::string meta = qv::sha256_hex(list).substr(0, 16);
    // The client's rows belong to another list, so it gets all of them from the start.
    if (meta_in != meta) from = 0;
    from = std::clamp(from, 0, static_cast<int>(m.audio.size()));
    std::string rows, fd;
    std::uint64_t muted = 0;
    int tk[3] = {-1, -1, -1};
    for (std::size_t i = 0; i < m.audio.size(); ++i) {
        const EditAudio& a = m.audio[i];
        // Bit i stands for row i. Shifting by 64 or more is undefined, hence the limit. In the
        // default model only row 2 is muted, so mm ends in 4.
        if (a.muted && i < 64) muted |= std::uint64_t{1} << i;
        char hx[3];
        // Fader plus 100 as one byte: -6 dB gives 94, written 5e. The clamp keeps it to two
        // digits, so each row takes a fixed place in fd.
        std::snprintf(hx, sizeof hx, "%02x", static_cast<unsigned>(std::clamp(a.db + 100, 0, 255)));
        fd += hx;
        // tk holds the first row of each kind, or -1 if there is none.
        if (a.kind == "game" && tk[0] < 0) tk[0] = static_cast<int>(i);
        if (a.kind == "mic" && tk[1] < 0) tk[1] = static_cast<int>(i);
        if (a.kind == "music" && tk[2] < 0) tk[2] = static_cast<int>(i);
        // Stays below the mute, fader and tk steps, which must cover the skipped rows too.
        if (static_cast<int>(i) < from) continue;
        // A steady synthetic level per row: quieter further down the list.
        const int peak = a.muted ? -100 : -12 - static_cast<int>(i) * 6;
        if (!rows.empty()) rows += ",";
        rows += "[" + q(a.uuid) + "," + q(a.name) + "," + std::to_string(a.slot) + ",1," + std::to_string(peak) + "," +
                std::to_string(peak - 6) + "]";
    }
    char mm[17];
    std::snprintf(mm, sizeof mm, "%016llx", static_cast<unsigned long long>(muted));
    return "{\"t\":\"edit.meters\",\"v\":1,\"meta\":" + q(meta) + ",\"total\":" + std::to_string(m.audio.size()) +
           ",\"from\":" + std::to_string(from) + ",\"rows\":[" + rows + "],\"s\":16,\"mix\":[-18,-24],\"mm\":\"" +
           mm + "\",\"gg\":\"0000000000000000\",\"fd\":\"" + fd + "\",\"tk\":[" + std::to_string(tk[0]) + "," +
           std::to_string(tk[1]) + "," + std::to_string(tk[2]) + "],\"cap\":64,\"u\":1}";
}

// Paints each visible item as a flat rectangle, in list order, so later items cover earlier ones.
// Rotation and alignment are not taken into account.
std::string edit_frame_jpeg(const EditModel& m, const EditScene& s) {
    std::vector<std::uint8_t> rgb(static_cast<std::size_t>(frame_w) * frame_h * 3, 0);
    for (std::size_t p = 0; p < rgb.size(); p += 3) {
        rgb[p] = 22;
        rgb[p + 1] = 32;
        rgb[p + 2] = 43;
    }
    // Scales canvas to picture: 320 / 1920 is one sixth. The minimum of 1 avoids dividing by zero
    // when a seed gives a canvas size of 0.
    const double kx = static_cast<double>(frame_w) / std::max(m.canvas_w, 1);
    const double ky = static_cast<double>(frame_h) / std::max(m.canvas_h, 1);
    std::uint8_t shade = 60;
    for (const EditItem& i : s.items) {
        // Stepped before the visibility test, so hiding an item does not recolour those after it.
        // The shades run 110, 160, 210, then 260 wraps to 4.
        shade = static_cast<std::uint8_t>(shade + 50);
        if (!i.visible) continue;
        // The corners are cut to the picture, so an item partly outside is trimmed and one wholly
        // outside covers no pixels. The default webcam at y 760, height 270, fills rows 126 to
        // 170.
        const int x0 = std::clamp(static_cast<int>(i.x * kx), 0, frame_w);
        const int y0 = std::clamp(static_cast<int>(i.y * ky), 0, frame_h);
        const int x1 = std::clamp(static_cast<int>((i.x + i.w * i.sx) * kx), 0, frame_w);
        const int y1 = std::clamp(static_cast<int>((i.y + i.h * i.sy) * ky), 0, frame_h);
        for (int y = y0; y < y1; ++y)
            for (int x = x0; x < x1; ++x) {
                std::uint8_t* px = &rgb[(static_cast<std::size_t>(y) * frame_w + x) * 3];
                px[0] = shade;
                px[1] = static_cast<std::uint8_t>(255 - shade);
                px[2] = 160;
            }
    }
    std::vector<std::uint8_t> jpg;
    // A failed encode gives an empty string, so the reply then carries an empty jpg.
    if (!qvcap::jpeg_encode(rgb.data(), frame_w, frame_h, 70, jpg)) return {};
    return qv::base64_encode(jpg);
}

}  // namespace qvpeer
