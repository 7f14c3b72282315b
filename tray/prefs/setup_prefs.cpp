/*
 * Keeps the user's setup choices in memory and on disk, and handles the requests that change them.
 * The first call of setup_prefs() loads the file through SetupPrefs::parse in repair mode, which
 * drops bad members and keeps the rest; prefs_api parses a request strictly into a copy, and one
 * bad member refuses it all. Both end in normalise, which settles the rules between members. A
 * request's copy is checked against a running sender, saved, and only then put in place of the
 * shared object, all under the tray main lock. The hooks have a lock of their own, released before
 * the main lock is taken.
 */
#include "tray/prefs/setup_prefs.h"

#include <mutex>
#include <set>

#include "capture/capture_devices.h"
#include "capture/validators.h"
#include "common/files/atomic_write.h"
#include "common/files/data_folder.h"
#include "common/json/json_quote.h"
#include "common/text/text.h"
#include "common/process/tray_shared.h"
#include "link/pair_file.h"
#include "platform/files/files.h"
#include "tray/prefs/sound_role_id.h"
#include "tray/startup_notice.h"
#include "tray/tray_print.h"

namespace qv {

namespace fs = std::filesystem;
using qvplat::Err;

namespace {

// The eight text members, in table order, with byte limits and the personal mark.
struct TextMember {
    std::string_view key;
    // Compared with the length in bytes, so a name in a non-Latin script reaches it with fewer
    // characters.
    std::size_t max;
    bool personal;
    std::string SetupPrefs::*field;
};
// read_member and to_json both go by this table, so a new row is read and written without further
// code. The personal mark decides which members a personal request may name.
constexpr TextMember text_members[] = {
    {"vmode", 6, false, &SetupPrefs::vmode},
    {"game_exe", 1024, false, &SetupPrefs::game_exe},
    {"game_class", 1024, false, &SetupPrefs::game_class},
    {"game_title", 1024, false, &SetupPrefs::game_title},
    {"camera", 64, true, &SetupPrefs::camera},
    {"mic", 64, true, &SetupPrefs::mic},
    {"camera_name", 1024, true, &SetupPrefs::camera_name},
    {"mic_name", 1024, true, &SetupPrefs::mic_name},
};

bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// An empty result of the strict conversion is taken as failure, so an empty text has to pass
// before it.
bool valid_utf8(std::string_view s) { return s.empty() || !utf8_to_wide_strict(s).empty(); }

bool equals_nocase_ascii(std::string_view a, std::string_view b) { return equals_nocase(a, b); }

// A reading position over text it does not own; the text must outlive it. A failed take leaves pos
// alone, but a failed plain_string may stop midway, so a caller that wants to go on must put pos
// back itself, as parse does.
class Cursor {
public:
    explicit Cursor(std::string_view text) : t_(text) {}
    std::size_t pos = 0;
    bool end() const { return pos >= t_.size(); }
    char peek() const { return end() ? '\0' : t_[pos]; }
    void ws() {
        while (!end() && is_ws(t_[pos])) ++pos;
    }
    bool take(char c) {
        // peek() gives NUL at the end as well, so end() tells a real NUL character from no
        // character.
        if (peek() != c || end()) return false;
        ++pos;
        return true;
    }
    bool take(std::string_view word) {
        // Looks only at the word itself: "truex" is taken as "true" with x left over, and the
        // caller must deal with what follows.
        if (t_.substr(pos).substr(0, word.size()) != word) return false;
        pos += word.size();
        return true;
    }
    // A double-quoted run with no backslash and no control character.
    bool plain_string(std::string& out) {
        if (!take('"')) return false;
        const std::size_t start = pos;
        while (!end() && t_[pos] != '"') {
            const unsigned char c = static_cast<unsigned char>(t_[pos]);
            if (c == '\\' || c < 0x20) return false;
            ++pos;
        }
        if (end()) return false;
        out.assign(t_.substr(start, pos - start));
        ++pos;
        return true;
    }
    // Skips one value of any shape, at most 16 levels deep.
    bool skip_value() {
        // Counts open brackets and returns once a value ends at level 0. For {"a":[1,2]}, the
        // level goes 1, 2, 1, 0 and pos ends on the comma behind the value.
        int level = 0;
        for (;;) {
            ws();
            if (end()) return false;
            const char c = t_[pos];
            if (c == '"') {
                ++pos;
                for (;;) {
                    if (end()) return false;
                    const unsigned char s = static_cast<unsigned char>(t_[pos]);
                    if (s < 0x20) return false;
                    if (s == '\\') {
                        // Steps over the escaped character, so an escaped quote doesn't end the
                        // string. This may pass the end of the text, which end() still catches
                        // because it tests for at or beyond.
                        pos += 2;
                        continue;
                    }
                    ++pos;
                    if (s == '"') break;
                }
                if (level == 0) return true;
            } else if (c == '[' || c == '{') {
                if (++level > 16) return false;
                ++pos;
            } else if (c == ']' || c == '}') {
                if (level == 0) return false;
                ++pos;
                if (--level == 0) return true;
            } else if (c == ',' || c == ':') {
                // At level 0 a comma or colon stands where the value should be, so there is none
                // to skip.
                if (level == 0) return false;
                ++pos;
            } else {
                const std::size_t start = pos;
                while (!end()) {
                    const char k = t_[pos];
                    const bool tok = k == '+' || k == '-' || k == '.' || (k >= '0' && k <= '9') ||
                                     (k >= 'a' && k <= 'z') || (k >= 'A' && k <= 'Z');
                    if (!tok) break;
                    ++pos;
                }
                // A character that belongs to no token would leave pos where it is and the loop
                // would never end.
                if (pos == start) return false;
                if (level == 0) return true;
            }
        }
    }
    std::string_view text() const { return t_; }

private:
    std::string_view t_;
};

bool read_bool(Cursor& c, bool& out) {
    c.ws();
    if (c.take("true")) {
        out = true;
        return true;
    }
    if (c.take("false")) {
        out = false;
        return true;
    }
    return false;
}

int role_index(std::string_view key) {
    for (std::size_t i = 0; i < sound_role_names.size(); ++i)
        if (sound_role_names[i] == key) return static_cast<int>(i);
    return -1;
}

bool read_roles(Cursor& c, std::array<std::string, 4>& roles, bool names) {
    // The object replaces the whole list: a role it leaves out becomes empty. A failure can leave
    // the list partly filled, so the caller must discard or restore the target.
    for (auto& r : roles) r.clear();
    c.ws();
    if (!c.take('{')) return false;
    c.ws();
    if (c.take('}')) return true;
    bool seen[4] = {};
    for (;;) {
        c.ws();
        std::string key;
        if (!c.plain_string(key)) return false;
        const int i = role_index(key);
        // Unknown and repeated roles fail the whole object, unlike unknown members at the top
        // level, which repair mode keeps.
        if (i < 0 || seen[i]) return false;
        seen[i] = true;
        c.ws();
        if (!c.take(':')) return false;
        c.ws();
        std::string value;
        if (!c.plain_string(value)) return false;
        const bool ok = names ? value.size() <= 256 && valid_utf8(value) : value.empty() || is_sound_role_id(value);
        if (!ok) return false;
        roles[i] = std::move(value);
        c.ws();
        if (c.take('}')) return true;
        if (!c.take(',')) return false;
    }
}

bool exclude_exe_ok(std::string_view exe) {
    return exe.empty() || (is_exe_name(exe) && !qvcap::is_not_game_program(exe));
}

// unknown is kept apart from failed because repair mode saves the text of an unknown member but
// drops a known one with a bad value.
enum class MemberRead { ok, failed, unknown };

// One member's value into the target.
MemberRead read_member(std::string_view key, Cursor& c, SetupPrefs& t, bool personal) {
    const TextMember* member = nullptr;
    for (const auto& m : text_members)
        if (m.key == key) member = &m;
    // In a personal request, any key outside the marked ones is a failure, even one that is valid
    // otherwise.
    if (personal && (!member || !member->personal)) return MemberRead::failed;

    auto result = [](bool ok) { return ok ? MemberRead::ok : MemberRead::failed; };
    if (member) {
        c.ws();
        std::string value;
        if (!c.plain_string(value) || value.size() > member->max || !valid_utf8(value)) return MemberRead::failed;
        t.*(member->field) = std::move(value);
        return MemberRead::ok;
    }
    if (key == "setup_done") return result(read_bool(c, t.setup_done));
    if (key == "whole_screen") return result(read_bool(c, t.whole_screen));
    if (key == "golive_skip") {
        if (!read_bool(c, t.golive_skip)) return MemberRead::failed;
        // Checks what follows the word, so in repair mode "truex" costs only this member. The two
        // members above lack this check, and there the leftover x makes parse give up on the whole
        // text.
        const char n = c.peek();
        return result(is_ws(n) || n == ',' || n == '}');
    }
    if (key == "monitor") {
        c.ws();
        const char d = c.peek();
        if (d < '0' || d > '8') return MemberRead::failed;
        ++c.pos;  // only this digit: a second one breaks the object
        t.monitor = d - '0';
        return MemberRead::ok;
    }
    if (key == "card_monitor") {
        c.ws();
        int v;
        if (c.take("-1")) {
            v = -1;
        } else {
            const char d = c.peek();
            if (d < '0' || d > '8') return MemberRead::failed;
            ++c.pos;
            v = d - '0';
        }
        // A further digit makes only this member fail: 12 and -15 are both refused here, so repair
        // mode can skip them and read on.
        if (c.peek() >= '0' && c.peek() <= '9') return MemberRead::failed;
        t.card_monitor = v;
        return MemberRead::ok;
    }
    if (key == "audio_exclude_pid") {
        c.ws();
        std::uint64_t v = 0;
        int digits = 0;
        while (c.peek() >= '0' && c.peek() <= '9') {
            // Ten digits are enough for the largest 32-bit number and can't overflow v. 4294967296
            // has ten digits as well and is caught by the test after the loop; leading zeros count
            // as digits.
            if (++digits > 10) return MemberRead::failed;
            v = v * 10 + static_cast<std::uint64_t>(c.peek() - '0');
            ++c.pos;
        }
        if (digits == 0 || v > 4294967295ULL) return MemberRead::failed;
        t.audio_exclude_pid = static_cast<std::uint32_t>(v);
        return MemberRead::ok;
    }
    if (key == "audio_exclude_exe" || key == "audio_exclude_mode" || key == "quality") {
        c.ws();
        std::string v;
        if (!c.plain_string(v)) return MemberRead::failed;
        if (key == "audio_exclude_exe") {
            if (!exclude_exe_ok(v)) return MemberRead::failed;
            t.audio_exclude_exe = std::move(v);
        } else if (key == "audio_exclude_mode") {
            if (v != "hide" && v != "track") return MemberRead::failed;
            t.audio_exclude_mode = std::move(v);
        } else {
            if (v != "" && v != "1080p30" && v != "720p60" && v != "720p30") return MemberRead::failed;
            t.quality = std::move(v);
        }
        return MemberRead::ok;
    }
    if (key == "audio_roles") return result(read_roles(c, t.audio_roles, false));
    if (key == "audio_role_names") return result(read_roles(c, t.audio_role_names, true));
    return MemberRead::unknown;
}

// Applies the rules that span members, or that read_member leaves open, once all are read, since
// they may come in any order. Without repair a broken rule returns false; with repair the value is
// reset. Clearing leftovers, such as a name without its id, happens in both modes.
bool normalise(SetupPrefs& t, bool repair) {
    // read_member checked only length and encoding of vmode, so the allowed words are enforced
    // here.
    if (t.vmode != "screen" && t.vmode != "window" && t.vmode != "card") {
        if (!repair) return false;
        t.vmode = "screen";
    }
    for (std::string* id : {&t.camera, &t.mic}) {
        if (!qvcap::is_device_id_or_empty(*id)) {
            if (!repair) return false;
            id->clear();
        }
    }
    if (t.camera.empty()) t.camera_name.clear();
    if (t.mic.empty()) t.mic_name.clear();
    // Process number and mode mean nothing without a program name, so they can't linger once the
    // name is cleared.
    if (t.audio_exclude_exe.empty()) {
        t.audio_exclude_pid = 0;
        t.audio_exclude_mode = "hide";
    }
    for (std::size_t i = 0; i < 4; ++i) {
        if (t.audio_roles[i].empty()) {
            t.audio_role_names[i].clear();
            continue;
        }
        // Compares each role with the earlier ones, so the first holder keeps a shared id: with
        // the same id in roles 0 and 2, repair empties role 2 and its name. Letter case is
        // ignored.
        for (std::size_t j = 0; j < i; ++j) {
            if (!t.audio_roles[j].empty() && equals_nocase_ascii(t.audio_roles[i], t.audio_roles[j])) {
                if (!repair) return false;
                t.audio_roles[i].clear();
                t.audio_role_names[i].clear();
                break;
            }
        }
    }
    return true;
}

}  // namespace

// Writes into target as it goes and may leave it half changed when it returns false, so callers
// pass an object they can throw away. Members the text doesn't name keep the value target had
// before.
bool SetupPrefs::parse(std::string_view text, SetupPrefs& target, bool personal, bool repair) {
    if (text.size() > prefs_max_bytes) return false;
    Cursor c(text);
    c.ws();
    if (!c.take('{')) return false;
    c.ws();
    std::set<std::string> seen;
    if (!c.take('}')) {
        for (;;) {
            c.ws();
            const std::size_t member_start = c.pos;
            std::string key;
            if (!c.plain_string(key)) return false;
            c.ws();
            if (!c.take(':')) return false;
            const std::size_t value_start = c.pos;
            // Taken before each member because a failed read can already have changed target;
            // read_roles, for one, clears its list first.
            const SetupPrefs saved = repair ? target : SetupPrefs();
            const MemberRead r = read_member(key, c, target, personal);
            // The first good value wins in repair mode. For {"monitor":1,"monitor":2} the second
            // read sets 2, is found to be a duplicate, and target goes back to 1. A failed value
            // isn't recorded, so 9 followed by 2 gives 2.
            const bool duplicate = r == MemberRead::ok && seen.count(key) > 0;
            if (r == MemberRead::ok && !duplicate) {
                seen.insert(key);
            } else {
                if (!repair) return false;
                target = saved;
                // The failed read may have stopped anywhere, so the skip starts over at the value.
                c.pos = value_start;
                if (!c.skip_value()) return false;
                if (r == MemberRead::unknown) {
                    const std::string_view member = text.substr(member_start, c.pos - member_start);
                    // Keeps the member exactly as written, key and value, so that to_json can put
                    // it back into the file. The 1 is for the joining comma; a member that would
                    // pass the limit is dropped.
                    if (member.size() + target.extra_members.size() + 1 <= prefs_extra_max) {
                        if (!target.extra_members.empty()) target.extra_members += ',';
                        target.extra_members += member;
                    }
                }
            }
            c.ws();
            if (c.take('}')) break;
            if (!c.take(',')) return false;
        }
    }
    c.ws();
    // Blanks may follow the object, such as the newline that save() adds; other text fails the
    // parse.
    if (!c.end()) return false;
    return normalise(target, repair);
}

// Serves three uses: the file, the reply to a request, and the personal members alone.
// card_monitor goes only into the reply, because it has its own file, and extra_members only into
// play-prefs.json.
std::string SetupPrefs::to_json(const SetupPrefs& p, bool personal, bool for_file) {
    std::string out = "{";
    auto add = [&out](std::string_view key, std::string_view raw_value) {
        if (out.size() > 1) out += ',';
        out += '"';
        out += key;
        out += "\":";
        out += raw_value;
    };
    auto str = [](std::string_view v) { return "\"" + json_escape_drop_ctl(v) + "\""; };
    if (!personal) {
        add("setup_done", p.setup_done ? "true" : "false");
        add("monitor", std::to_string(p.monitor));
        if (!for_file && p.card_monitor >= 0) add("card_monitor", std::to_string(p.card_monitor));
    }
    for (const auto& m : text_members)
        if (!personal || m.personal) add(m.key, str(p.*(m.field)));
    if (!personal) {
        bool any_role = false;
        for (const auto& r : p.audio_roles) any_role = any_role || !r.empty();
        if (any_role) {
            for (const auto* list : {&p.audio_roles, &p.audio_role_names}) {
                std::string obj = "{";
                for (std::size_t i = 0; i < 4; ++i) {
                    // Both lists go by the ids, so the two objects have the same keys and a name
                    // without an id isn't written.
                    if (p.audio_roles[i].empty()) continue;
                    if (obj.size() > 1) obj += ',';
                    obj += "\"" + std::string(sound_role_names[i]) + "\":" + str((*list)[i]);
                }
                add(list == &p.audio_roles ? "audio_roles" : "audio_role_names", obj + "}");
            }
        }
        if (!p.audio_exclude_exe.empty()) {
            add("audio_exclude_exe", str(p.audio_exclude_exe));
            add("audio_exclude_pid", std::to_string(p.audio_exclude_pid));
            if (p.audio_exclude_mode == "track") add("audio_exclude_mode", "\"track\"");
        }
        if (p.whole_screen) add("whole_screen", "true");
        if (p.golive_skip) add("golive_skip", "true");
        if (!p.quality.empty()) add("quality", str(p.quality));
        // The 3 covers the comma, the closing brace and the newline from save(), so the extras
        // can't push the file beyond what parse accepts. If they don't fit, they are left out as a
        // whole.
        if (for_file && !p.extra_members.empty() && out.size() + p.extra_members.size() + 3 < prefs_max_bytes) {
            out += ',';
            out += p.extra_members;
        }
    }
    return out + "}";
}

fs::path prefs_path() { return data_folder() / "play-prefs.json"; }
fs::path card_monitor_path() { return data_folder() / "card-monitor.txt"; }

// Returns -1 when the file is absent or can't be read, the value that to_json leaves out of a
// reply.
int read_card_monitor() {
    qvplat::File f;
    if (qvplat::open_file(card_monitor_path(), {qvplat::file_access::read, qvplat::file_share::all,
                                                qvplat::Disposition::open_existing, 0},
                          f) != Err::ok)
        return -1;
    char buffer[256];
    std::size_t got = 0;
    if (f.read(buffer, sizeof buffer, got) != Err::ok) return -1;
    return parse_digit_0_8(std::string_view(buffer, got));
}

bool save_card_monitor(std::int64_t n) {
    // With no monitor chosen and no file there is nothing to record, so none is created. An
    // existing file is overwritten with -1, and each negative number is stored that way.
    if (n < 0) {
        qvplat::FileInfo info;
        const Err e = qvplat::get_attributes(card_monitor_path(), info);
        if (e == Err::file_not_found || e == Err::path_not_found) return true;
        n = -1;
    }
    return atomic_write(card_monitor_path(), std::to_string(n) + "\n");
}

namespace {

// The defaults stand in for a setup that exists but cannot be read: say so.
void tell_prefs_unreadable(Err e) {
    (void)tell_startup_problem(StartupProblem::prefs_unreadable,
                               "Quorvane can't read your saved setup in " + prefs_path().string() + " (" +
                                   qvplat::err_text(e) +
                                   "), so it shows the default choices. Make sure your Windows account may read "
                                   "that file, then start Quorvane again.");
}

}  // namespace

void read_setup_prefs(SetupPrefs& out, bool& named_card_monitor) {
    // Reset first, so each early return below leaves plain defaults.
    out = SetupPrefs();
    named_card_monitor = false;
    qvplat::File f;
    const Err e = qvplat::open_file(prefs_path(), {qvplat::file_access::read, qvplat::file_share::read,
                                                   qvplat::Disposition::open_existing, 0},
                                    f);
    if (e == Err::file_not_found) {
        // Only for a missing file in an existing folder; when the folder itself is missing,
        // whole_screen keeps its default.
        out.whole_screen = qvlink::pairing_file_missing();
        return;
    }
    if (e != Err::ok) {
        if (e != Err::path_not_found) tell_prefs_unreadable(e);  // no data folder yet: nothing saved
        return;
    }
    // One byte more than allowed, so a file that is too large arrives too large and parse refuses
    // it, instead of being read as a cut-off text.
    std::string text(prefs_max_bytes + 1, '\0');
    std::size_t got = 0;
    if (const Err r = f.read(text.data(), text.size(), got); r != Err::ok) {
        tell_prefs_unreadable(r);
        return;
    }
    text.resize(got);
    // Parsed apart from out, so a text that breaks off midway gives the defaults and not a
    // mixture.
    SetupPrefs parsed;
    if (!SetupPrefs::parse(text, parsed, false, true)) return;
    out = std::move(parsed);
    // parse doesn't report which members it met, so the raw text is searched. This is true even
    // when the value was bad and dropped.
    named_card_monitor = text.find("\"card_monitor\"") != std::string::npos;
}

void SetupPrefs::load() {
    bool named = false;
    read_setup_prefs(*this, named);
    // A usable number in play-prefs.json wins over card-monitor.txt; otherwise the separate file
    // decides.
    if (!named || card_monitor < 0 || card_monitor > 8) card_monitor = read_card_monitor();
    // Moves the number to its own file, and only after that succeeds rewrites play-prefs.json
    // without it. If the rewrite fails, the member is still there and the next start repeats the
    // move, so the choice is in at least one file throughout.
    if (named && save_card_monitor(card_monitor)) {
        if (!atomic_write(prefs_path(), to_json(*this, false, true) + "\n")) {
            tray_print("prefs: card_monitor moved to card-monitor.txt; play-prefs.json could not be rewritten yet\n");
        }
    }
}

// The card monitor follows a saved play-prefs.json, so a save that fails
// there leaves no part of itself for the next start.
bool SetupPrefs::save() const {
    if (!atomic_write(prefs_path(), to_json(*this, false, true) + "\n")) return false;
    return save_card_monitor(card_monitor);
}

SetupPrefs& setup_prefs() {
    // Loaded on the first call, and just once even if several threads arrive together. The
    // reference is to the shared object itself; prefs_api changes it only while it holds the main
    // lock.
    static SetupPrefs prefs = [] {
        SetupPrefs p;
        p.load();
        return p;
    }();
    return prefs;
}

namespace {

std::mutex& hooks_lock() {
    static std::mutex m;
    return m;
}

PrefsHooks& hooks() {
    static PrefsHooks h;
    return h;
}

}  // namespace

void set_prefs_hooks(PrefsHooks h) {
    std::lock_guard guard(hooks_lock());
    hooks() = std::move(h);
}

std::string prefs_api(std::string_view body, bool personal, int& status) {
    PrefsHooks h;
    {
        std::lock_guard guard(hooks_lock());
        // Copied so that the hooks lock is free again before the main lock is taken and before a
        // hook runs.
        h = hooks();
    }
    std::lock_guard main(tray_main_lock());
    SetupPrefs& shared = setup_prefs();
    // Starting from the present choices means that a request changes only the members it names.
    SetupPrefs copy = shared;
    if (!SetupPrefs::parse(body, copy, personal, false)) {
        status = 400;
        return "{\"error\":\"Invalid setup choices\"}";
    }
    // Without a hook no sender is assumed to run. With one, each answer other than gone counts as
    // running.
    const bool running = h.sender_liveness && h.sender_liveness() != Liveness::gone;
    if (running) {
        const bool devices_changed = copy.camera != shared.camera || copy.mic != shared.mic ||
                                     copy.camera_name != shared.camera_name || copy.mic_name != shared.mic_name;
        // A personal request is refused during a feed even if it changes nothing; a general one
        // only if a device really differs. Monitor, game and sound choices may still change.
        if (personal || devices_changed) {
            status = 409;
            return "{\"error\":\"Stop the feed before changing Camera or Mic\"}";
        }
        if (copy.quality != shared.quality) {
            status = 409;
            return "{\"code\":\"sending\",\"error\":\"Stop the feed before changing the picture quality\"}";
        }
        if (copy.whole_screen != shared.whole_screen) {
            status = 409;
            return "{\"code\":\"sending\",\"error\":\"Stop the feed before changing what viewers see\"}";
        }
    }
    // Saved before the shared object changes, so a failed save leaves the choices in memory as
    // they were.
    if (!copy.save()) {
        status = 500;
        return "{\"error\":\"Could not save your setup choices\"}";
    }
    // Must be worked out before the move, which empties copy and makes the old camera unavailable.
    // The hook runs after the swap, still under the main lock, and so finds the new choices in
    // place.
    const bool camera_changed = copy.camera != shared.camera;
    shared = std::move(copy);
    if (camera_changed && h.camera_epoch_bump) h.camera_epoch_bump();
    status = 200;
    return personal ? "{\"ok\":1}" : SetupPrefs::to_json(shared, false, false);
}

}  // namespace qv
