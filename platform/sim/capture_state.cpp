/*
 * Keeps the simulated pointer and the capture faults as JSON in the machine's store, and edits its
 * windows, adapters and OS build there. Reads go through view(), which parses the "capture"
 * section again when the store's signature has changed. Writes go through update(), whose callback
 * edits a section in place, so members it does not touch stay. The faults sit in a member that is
 * also called "capture", beside "pointer". Fault counters are taken inside update() from the
 * section itself and not from the parsed view, so that one count is not spent twice.
 */
#include "platform/sim/capture_state.h"

#include <functional>
#include <mutex>
#include <string>

#include "platform/sim/store.h"

namespace qvplat::sim {
namespace {

// A missing key, or a value that is not an integer (2.5 or "2"), gives the fallback and no error,
// so a partly filled record can still be read.
template <class T>
T num(const Json& o, const char* key, T fallback) {
    if (!o.is_object() || !o.contains(key)) return fallback;
    const Json& v = o[key];
    if (v.is_number_integer() || v.is_number_unsigned()) return v.get<T>();
    return fallback;
}

// Accepts JSON true and false alone: a number such as 1 gives the fallback.
bool flag(const Json& o, const char* key, bool fallback = false) {
    return o.is_object() && o.contains(key) && o[key].is_boolean() ? o[key].get<bool>() : fallback;
}

std::string to_hex(const std::vector<std::uint8_t>& b) {
    static const char* digits = "0123456789abcdef";
    std::string s;
    s.reserve(b.size() * 2);
    for (auto v : b) {
        // High half first, as from_hex expects: 0x1F becomes "1f".
        s.push_back(digits[v >> 4]);
        s.push_back(digits[v & 15]);
    }
    return s;
}

int nibble(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Undoes to_hex: "1f" is 1 * 16 + 15 = 31. An odd length or one bad digit gives an empty result,
// not the bytes read so far.
std::vector<std::uint8_t> from_hex(const std::string& s) {
    std::vector<std::uint8_t> out;
    if (s.size() % 2 != 0) return out;
    out.reserve(s.size() / 2);
    for (std::size_t i = 0; i < s.size(); i += 2) {
        int a = nibble(s[i]), b = nibble(s[i + 1]);
        if (a < 0 || b < 0) return {};
        out.push_back(static_cast<std::uint8_t>(a * 16 + b));
    }
    return out;
}

// The key names and the order of "hot" (x, then y) must match what pointer_from reads; a name
// changed on one side would silently give that side's fallback.
Json pointer_json(const Pointer& p) {
    return Json{{"x", p.x},
                {"y", p.y},
                {"visible", p.visible},
                {"shape", Json{{"type", p.shape.type},
                               {"width", p.shape.width},
                               {"height", p.shape.height},
                               {"pitch", p.shape.pitch},
                               {"hot", Json::array({p.shape.hot_x, p.shape.hot_y})},
                               {"hex", to_hex(p.shape.bytes)}}}};
}

// Without a pointer in the machine: the arrow in the middle of the first
// monitor, away from the frame counters along the top of pictures.
Pointer default_pointer() {
    Pointer p;
    p.shape = arrow_shape();
    Json desk = section("desktop");
    // Takes the first output whose rect is four integers, read as left, top, right, bottom: [1920,
    // 0, 3840, 1080] gives (2880, 540). Others are passed over, and if none fits the position
    // stays as Pointer sets it.
    if (desk.contains("adapters") && desk["adapters"].is_array())
        for (const auto& a : desk["adapters"])
            if (a.is_object() && a.contains("outputs") && a["outputs"].is_array())
                for (const auto& o : a["outputs"])
                    if (o.is_object() && o.contains("rect") && o["rect"].is_array() && o["rect"].size() == 4 &&
                        o["rect"][0].is_number_integer() && o["rect"][2].is_number_integer() &&
                        o["rect"][1].is_number_integer() && o["rect"][3].is_number_integer()) {
                        p.x = (o["rect"][0].get<std::int32_t>() + o["rect"][2].get<std::int32_t>()) / 2;
                        p.y = (o["rect"][1].get<std::int32_t>() + o["rect"][3].get<std::int32_t>()) / 2;
                        return p;
                    }
    return p;
}

// The default pointer stands in just when there is no object at all. In an object, a missing x or
// y is 0, not the middle of a monitor, and a missing shape is the arrow.
Pointer pointer_from(const Json& j) {
    Pointer p;
    if (!j.is_object()) return default_pointer();
    p.x = num<std::int32_t>(j, "x", 0);
    p.y = num<std::int32_t>(j, "y", 0);
    p.visible = flag(j, "visible", true);
    if (j.contains("shape") && j["shape"].is_object()) {
        const Json& s = j["shape"];
        // Type 2 is the colour kind that arrow_shape also uses.
        p.shape.type = num<std::uint32_t>(s, "type", 2);
        p.shape.width = num<std::uint32_t>(s, "width", 0);
        p.shape.height = num<std::uint32_t>(s, "height", 0);
        p.shape.pitch = num<std::uint32_t>(s, "pitch", 0);
        if (s.contains("hot") && s["hot"].is_array() && s["hot"].size() == 2 && s["hot"][0].is_number_integer() &&
            s["hot"][1].is_number_integer()) {
            p.shape.hot_x = s["hot"][0].get<std::int32_t>();
            p.shape.hot_y = s["hot"][1].get<std::int32_t>();
        }
        if (s.contains("hex") && s["hex"].is_string()) p.shape.bytes = from_hex(s["hex"].get<std::string>());
    } else {
        p.shape = arrow_shape();
    }
    return p;
}

Json faults_json(const CaptureFaults& f) {
    return Json{{"class_not_registered", f.class_not_registered},
                {"item_error", f.item_error},
                {"no_session2", f.no_session2},
                {"no_session3", f.no_session3},
                {"monitor_unsupported", f.monitor_unsupported},
                {"stalled", f.stalled},
                {"still_windows", f.still_windows},
                {"dup_refuse", f.dup_refuse},
                {"dup_refuse_code", f.dup_refuse_code},
                {"access_lost", f.access_lost},
                {"acquire_error", f.acquire_error}};
}

CaptureFaults faults_from(const Json& j) {
    CaptureFaults f;
    if (!j.is_object()) return f;
    f.class_not_registered = flag(j, "class_not_registered");
    f.item_error = num<std::uint32_t>(j, "item_error", 0);
    f.no_session2 = flag(j, "no_session2");
    f.no_session3 = flag(j, "no_session3");
    f.monitor_unsupported = flag(j, "monitor_unsupported");
    f.stalled = flag(j, "stalled");
    if (j.contains("still_windows") && j["still_windows"].is_array())
        for (auto& h : j["still_windows"])
            if (h.is_number_unsigned()) f.still_windows.push_back(h.get<std::uint64_t>());
    f.dup_refuse = num<std::uint32_t>(j, "dup_refuse", 0);
    // The fallback is the struct's own initial value, so a record without this key keeps that code
    // instead of turning it into 0.
    f.dup_refuse_code = num<std::uint32_t>(j, "dup_refuse_code", f.dup_refuse_code);
    f.access_lost = num<std::uint32_t>(j, "access_lost", 0);
    f.acquire_error = num<std::uint32_t>(j, "acquire_error", 0);
    return f;
}

// Parsed views, kept while the machine's files stay as they are.
struct View {
    std::string sig;
    Pointer pointer;
    CaptureFaults faults;
};

// Returns a copy, so callers can change it freely. Parsing happens outside the mutex: two threads
// may both parse after a change, and each stores a view with its own signature.
View view() {
    static std::mutex mu;
    static View last;
    static bool have = false;
    // Must be taken before the section is read. If the machine changes in between, new data is
    // kept under the old signature and the next call parses again; the other way round, old data
    // would pass as current.
    std::string sig = signature();
    {
        std::lock_guard lk(mu);
        if (have && sig == last.sig) return last;
    }
    Json sys = section("capture");
    View v;
    v.sig = sig;
    // A missing member is handed on as a null value, which pointer_from and faults_from answer
    // with their defaults.
    v.pointer = pointer_from(sys.contains("pointer") ? sys["pointer"] : Json());
    v.faults = faults_from(sys.contains("capture") ? sys["capture"] : Json());
    std::lock_guard lk(mu);
    last = v;
    have = true;
    return v;
}

// Applies change to the stored entries whose hwnd matches. The result starts as file_not_found and
// becomes ok on a match, so an unknown handle or a missing window list is reported; an error of
// the store itself comes first.
Err edit_window(std::uint64_t hwnd, const std::function<void(Json&)>& change) {
    Err result = Err::file_not_found;
    Err io = update("desktop", [&](Json& sec) {
        if (!sec.contains("windows") || !sec["windows"].is_array()) return;
        for (auto& w : sec["windows"])
            if (w.is_object() && w.contains("hwnd") && w["hwnd"].is_number_unsigned() &&
                w["hwnd"].get<std::uint64_t>() == hwnd) {
                change(w);
                result = Err::ok;
            }
    });
    return io != Err::ok ? io : result;
}

// Counts one down from a fault counter under the lock; `took` sees the faults
// as they are left. False when the counter was already 0.
template <class Took>
bool take_one(std::uint32_t CaptureFaults::*counter, Took took) {
    bool taken = false;
    update("capture", [&](Json& sec) {
        // Parsed again from the locked section because a view may be out of date by now. With a
        // counter of 2, two calls return true, leaving 1 and then 0, and the third returns false.
        CaptureFaults f = faults_from(sec.contains("capture") ? sec["capture"] : Json());
        if (f.*counter == 0) return;
        --(f.*counter);
        took(f);
        taken = true;
        sec["capture"] = faults_json(f);
    });
    return taken;
}

// A 16x16 colour (or masked colour) pointer, each pixel set by `paint`
// (B, G, R, A); pixels it leaves alone stay clear.
template <class Paint>
PointerShape colour_shape(std::uint32_t type, Paint paint) {
    PointerShape s;
    s.type = type;
    s.width = 16;
    s.height = 16;
    // 16 pixels of 4 bytes make a row of 64, so pixel (3, 2) starts at byte 2 * 64 + 3 * 4 = 140.
    s.pitch = 64;
    s.bytes.assign(16 * 64, 0);
    for (int y = 0; y < 16; ++y)
        for (int x = 0; x < 16; ++x)
            paint(x, y, &s.bytes[static_cast<std::size_t>(y) * 64 + static_cast<std::size_t>(x) * 4]);
    return s;
}

}  // namespace

PointerShape arrow_shape() {
    // A filled triangle: white inside, black on its edges, clear elsewhere.
    return colour_shape(2, [](int x, int y, std::uint8_t* p) {
        // Leaves the pixels right of the diagonal, and columns 12 to 15, at alpha 0. Row 5
        // therefore has black at x = 0 and 5 and white from 1 to 4, while row 15 is black from 0
        // to 11.
        if (x > y || x >= 12) return;
        const bool edge = x == 0 || x == y || y == 15 || x == 11;
        p[0] = p[1] = p[2] = edge ? 0 : 255;
        p[3] = 255;
    });
}

PointerShape ibeam_shape() {
    PointerShape s;
    s.type = 1;
    s.width = 16;
    // A monochrome shape stacks two one-bit masks, so 32 rows make a pointer 16 high: the AND mask
    // in bytes 0 to 31 and the XOR mask in bytes 32 to 63, at 2 bytes a row. The leftmost pixel is
    // a byte's top bit, so 0x01 then 0x80 sets columns 7 and 8.
    s.height = 32;
    s.pitch = 2;
    s.bytes.assign(64, 0xFF);  // AND rows: keep the picture ...
    for (int y = 0; y < 16; ++y) {
        // ... except the stem (columns 7 and 8), where AND 1 and XOR 1 invert it.
        s.bytes[static_cast<std::size_t>(32 + y * 2)] = 0x01;
        s.bytes[static_cast<std::size_t>(33 + y * 2)] = 0x80;
    }
    for (std::size_t i = 32; i < 64; ++i)
        if (s.bytes[i] == 0xFF) s.bytes[i] = 0;
    return s;
}

// Unlike the arrow, this paints the whole square: in this type a fourth byte of 0 means "replace
// with the colour", so a pixel left alone would come out black, not clear.
PointerShape masked_shape() {
    return colour_shape(4, [](int x, int y, std::uint8_t* p) {
        const bool edge = x == 0 || y == 0 || x == 15 || y == 15;
        // Edge: mask 0, black. Inside: mask set, XOR with white inverts.
        p[0] = p[1] = p[2] = edge ? 0 : 255;
        p[3] = edge ? 0 : 255;
    });
}

Pointer pointer_state() { return view().pointer; }

Pointer pointer_on_screen(const Machine& m) {
    Pointer p = pointer_state();
    // x and y of the pointer are the shape's top left corner, so the hot spot is added to find the
    // point that counts: (100, 50) with a hot spot of (7, 8) tests (107, 58).
    const std::int32_t x = p.x + p.shape.hot_x, y = p.y + p.shape.hot_y;
    // The first shown window under that point decides and ends the search, so the list's order
    // settles which of two overlapping windows counts. Right and bottom edges lie outside a
    // window. A pointer already hidden stays hidden, and the stored one is not changed.
    for (const Window& w : m.windows) {
        if (!w.visible || w.minimised) continue;
        if (x < w.rect.left || x >= w.rect.right || y < w.rect.top || y >= w.rect.bottom) continue;
        if (w.hides_pointer) p.visible = false;
        break;
    }
    return p;
}

CaptureFaults capture_faults() { return view().faults; }

Err set_pointer(const Pointer& p) {
    return update("capture", [&](Json& sec) { sec["pointer"] = pointer_json(p); });
}

Err set_capture_faults(const CaptureFaults& f) {
    return update("capture", [&](Json& sec) { sec["capture"] = faults_json(f); });
}

// code is written just when a refusal was taken; on false it keeps the caller's value.
bool take_dup_refusal(std::uint32_t& code) {
    return take_one(&CaptureFaults::dup_refuse, [&](const CaptureFaults& f) { code = f.dup_refuse_code; });
}

bool take_access_lost() {
    // Most acquisitions find no fault: look before taking the lock.
    if (capture_faults().access_lost == 0) return false;
    // The count is checked again under the lock, so this can still be false if another caller took
    // the last one after the look above.
    return take_one(&CaptureFaults::access_lost, [](const CaptureFaults&) {});
}

Err set_adapters(const std::vector<Adapter>& adapters) {
    // A machine holding nothing but the adapters lets to_json write them in the usual layout; its
    // "adapters" member alone is stored, so the windows in the same section stay.
    Machine m;
    m.adapters = adapters;
    Json list = to_json(m)["adapters"];
    return update("desktop", [&](Json& sec) { sec["adapters"] = list; });
}

Err move_window(std::uint64_t hwnd, const Rect& r) {
    return edit_window(hwnd, [&](Json& w) { w["rect"] = Json::array({r.left, r.top, r.right, r.bottom}); });
}

Err set_window_minimised(std::uint64_t hwnd, bool minimised) {
    return edit_window(hwnd, [&](Json& w) { w["minimised"] = minimised; });
}

Err set_window_affinity(std::uint64_t hwnd, std::uint32_t affinity) {
    return edit_window(hwnd, [&](Json& w) { w["affinity"] = affinity; });
}

Err set_os_build(std::uint32_t build) {
    return update("system", [&](Json& sec) {
        // An "os" that is missing or not an object is replaced by an empty one, so that the key
        // can be set; an existing object keeps its other members.
        if (!sec.contains("os") || !sec["os"].is_object()) sec["os"] = Json::object();
        sec["os"]["build"] = build;
    });
}

}  // namespace qvplat::sim
