/*
 * Turns the command line into SenderSettings in two passes. parse_sender_args walks the arguments
 * once, converting and checking each value alone; check_combinations must run after it, judges the
 * options against each other and fills in values that depend on the mode. Both stop at the first
 * refusal with code 2 and a message, and the settings may then be half filled. The read_ functions
 * are lenient and fall back to 0, while all_digits and valid_pid refuse anything malformed.
 */
#include "sender/start/args.h"

#include <algorithm>
#include <clocale>
#include <cmath>
#include <cstdlib>
#include <cwctype>
#include <limits>
#include <locale.h>

#include "capture/validators.h"
#include "common/process/stop_gen_text.h"
#include "common/text/text.h"

namespace qvsend {
namespace {

bool is_space16(char16_t c) { return c == u' ' || (c >= u'\t' && c <= u'\r'); }
bool is_digit16(char16_t c) { return c >= u'0' && c <= u'9'; }
bool is_lower_hex16(char16_t c) { return is_digit16(c) || (c >= u'a' && c <= u'f'); }

// Folds ASCII letters only, so two names that differ in the case of an accented letter count as
// different.
char16_t lower16(char16_t c) { return (c >= u'A' && c <= u'Z') ? static_cast<char16_t>(c - u'A' + u'a') : c; }

std::u16string lower_text(std::u16string_view t) {
    std::u16string out(t);
    for (auto& c : out) c = lower16(c);
    return out;
}

bool equal_nocase16(std::u16string_view a, std::u16string_view b) { return lower_text(a) == lower_text(b); }

// A letter or digit by Unicode class, one UTF-16 unit at a time (a surrogate
// half is neither), independent of the process locale.
bool is_alnum16(char16_t c) {
    // ASCII is settled without the locale, so plain device ids still pass when the locale below
    // can't be created.
    if (c < 0x80) return (c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z');
    if (c >= 0xD800 && c <= 0xDFFF) return false;
    // Created on the first non-ASCII character and kept for the life of the process; on failure
    // every non-ASCII character counts as no letter.
    static const locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
    if (!utf8) return false;
    return iswalnum_l(static_cast<wint_t>(c), utf8) != 0;
}

// The program-name rule on the wide text: every allowed character is ASCII,
// so a text with any other unit fails before it is narrowed.
bool is_exe_name16(std::u16string_view t) {
    for (char16_t c : t)
        if (c > 0x7F) return false;
    return qv::is_exe_name(byte_text(t));
}

std::string masked_7bit(std::u16string_view t) {
    std::string out;
    out.reserve(t.size());
    for (char16_t c : t) out.push_back(static_cast<char>(c & 0x7F));
    return out;
}

// An excluded-application name: the rule on the wide text, the refused names
// on its 7-bit form.
bool is_excludable_name(std::u16string_view t) {
    // The order matters: once the first test has passed, every unit is ASCII and the 7-bit mask
    // changes nothing.
    return is_exe_name16(t) && !qvcap::is_not_game_program(std::string_view(masked_7bit(t)));
}

// All of it decimal digits, 1..max_len of them; the value, or nullopt when it
// does not fit 64 bits.
std::optional<std::uint64_t> all_digits(std::u16string_view t, std::size_t max_len) {
    if (t.empty() || t.size() > max_len) return std::nullopt;
    std::uint64_t v = 0;
    for (char16_t c : t) {
        if (!is_digit16(c)) return std::nullopt;
        const std::uint64_t d = static_cast<std::uint64_t>(c - u'0');
        // Tested before multiplying, since unsigned overflow would wrap unnoticed. With v at
        // 1844674407370955161 a final 5 still fits and gives the largest 64-bit value, while a
        // final 6 is refused.
        if (v > (std::numeric_limits<std::uint64_t>::max() - d) / 10) return std::nullopt;
        v = v * 10 + d;
    }
    return v;
}

bool valid_pid(std::u16string_view t, std::uint32_t own_pid, std::uint32_t& out) {
    // Ten digits is the length of 4294967295, but 4294967296 is just as long, so the range is
    // checked as well. Leading zeros count towards the ten. The out value is left alone on
    // refusal.
    const auto v = all_digits(t, 10);
    if (!v || *v < 5 || *v > 4294967295ULL || *v == own_pid) return false;
    out = static_cast<std::uint32_t>(*v);
    return true;
}

Verdict refuse(std::string msg) { return Verdict{2, std::move(msg)}; }

bool first_is_digit(std::u16string_view t) { return !t.empty() && is_digit16(t[0]); }

// The roles list of --audio-roles, entries added to what earlier options gave.
Verdict add_roles(std::u16string_view value, SoundRoles& r) {
    // Entries are separated by semicolons and handled one at a time. An empty list or a trailing
    // semicolon yields an empty entry, which is refused for having no equals sign.
    std::size_t pos = 0;
    while (true) {
        const std::size_t semi = value.find(u';', pos);
        const std::u16string_view entry =
            value.substr(pos, semi == std::u16string_view::npos ? std::u16string_view::npos : semi - pos);
        // Splits at the first equals sign; a second one lands in the device part and fails its
        // character rule.
        const std::size_t eq = entry.find(u'=');
        if (eq == std::u16string_view::npos) return refuse("--audio-roles: expected role=endpoint\n");
        const std::u16string_view role = entry.substr(0, eq);
        const std::u16string_view dev = entry.substr(eq + 1);
        bool dev_ok = !dev.empty() && dev.size() <= 200;
        for (char16_t c : dev)
            if (!(is_alnum16(c) || c == u'-' || c == u'.' || c == u'{' || c == u'}')) dev_ok = false;
        if (!dev_ok)
            return refuse("--audio-roles: not a playback device id for " + qv::to_utf8(role) + "\n");
        std::u16string name;
        if (role == u"game") name = u"Game";
        else if (role == u"chat") name = u"Chat";
        else if (role == u"music") name = u"Music";
        else if (role == u"alerts") name = u"Alerts";
        else return refuse("--audio-roles: expected game, chat, music or alerts\n");
        // Game is kept in game_device and not in the roles list, so it needs its own two tests:
        // Game given twice, and another role on Game's device. The loop covers the rest. Because r
        // carries over between options, "game=a" followed by a second option with "chat=A" is a
        // duplicate too.
        bool dup = (name == u"Game" && !r.game_device.empty()) ||
                   (!r.game_device.empty() && equal_nocase16(dev, r.game_device));
        for (const auto& [n, d] : r.roles)
            if (n == name || equal_nocase16(d, dev)) dup = true;
        if (dup) return refuse("--audio-roles: duplicate role or playback device\n");
        if (name == u"Game") r.game_device = std::u16string(dev);
        else r.roles.emplace_back(name, std::u16string(dev));
        // The key is folded with lower_text, so a lookup has to fold the device id the same way.
        r.by_device[lower_text(dev)] = name;
        r.in_use = true;
        if (semi == std::u16string_view::npos) break;
        pos = semi + 1;
    }
    return {};
}

bool is_audio_tool(Tool t) { return t != Tool::none && t != Tool::list_personal_devices; }

}  // namespace

std::string byte_text(std::u16string_view text) {
    std::string out;
    out.reserve(text.size());
    // Keeps the low byte only: U+0141 becomes 0x41, the letter A. Where such a lookalike must not
    // pass, the wide text is checked before it gets here.
    for (char16_t c : text) out.push_back(static_cast<char>(c & 0xFF));
    return out;
}

// Skips leading spaces, takes one sign and reads digits up to the first other character: "12px"
// gives 12 and "abc" gives 0. Values out of range stop at the limits instead of wrapping.
int read_int(std::u16string_view t) {
    std::size_t i = 0;
    while (i < t.size() && is_space16(t[i])) ++i;
    bool neg = false;
    if (i < t.size() && (t[i] == u'+' || t[i] == u'-')) neg = t[i++] == u'-';
    std::int64_t v = 0;
    // The negative limit is one larger, so -2147483648 can be reached. Holding v at the limit
    // after each digit also keeps the 64-bit product far from overflow, however long the text is.
    const std::int64_t cap = neg ? 2147483648LL : 2147483647LL;
    for (; i < t.size() && is_digit16(t[i]); ++i) {
        v = v * 10 + (t[i] - u'0');
        if (v > cap) v = cap;
    }
    return static_cast<int>(neg ? -v : v);
}

double read_real(std::u16string_view t) {
    std::string ascii;
    for (char16_t c : t) {
        // strtod reads a narrow text that ends at a zero byte, so copying stops at the first
        // character that can't be carried over; the number before it still counts.
        if (c > 0x7F || c == 0) break;
        ascii.push_back(static_cast<char>(c));
    }
    const double v = std::strtod(ascii.c_str(), nullptr);
    // NaN fails every comparison and would pass through a later clamp unchanged, so it becomes 0.
    // Infinity is kept and is left to the clamps.
    return std::isnan(v) ? 0.0 : v;
}

// Decimal only, so "0x1F" reads as 0. A minus sign wraps around: "-1" gives the largest 64-bit
// value.
std::uint64_t read_u64(std::u16string_view t) {
    std::size_t i = 0;
    while (i < t.size() && is_space16(t[i])) ++i;
    bool neg = false;
    if (i < t.size() && (t[i] == u'+' || t[i] == u'-')) neg = t[i++] == u'-';
    std::uint64_t v = 0;
    bool over = false;
    for (; i < t.size() && is_digit16(t[i]); ++i) {
        const std::uint64_t d = static_cast<std::uint64_t>(t[i] - u'0');
        // Once set, the flag decides the result: the largest value is returned whatever the sign
        // and whatever digits follow.
        if (v > (std::numeric_limits<std::uint64_t>::max() - d) / 10) over = true;
        else v = v * 10 + d;
    }
    if (over) return std::numeric_limits<std::uint64_t>::max();
    return neg ? (0 - v) : v;
}

Verdict parse_sender_args(const std::vector<std::u16string>& args, SenderSettings& s, const ParseContext& ctx) {
    const std::size_t n = args.size();
    // Starts at 1 because args[0] is not an option. A repeated option normally overwrites the
    // earlier value; --apps and --audio-roles add to it, and a few refuse the repeat.
    for (std::size_t i = 1; i < n; ++i) {
        const std::u16string& a = args[i];
        // The value of an option: the next argument, whatever it looks like;
        // empty (and nothing consumed) when the option is last.
        auto value = [&]() -> std::u16string {
            if (i + 1 < n) return args[++i];
            return {};
        };
        auto take_tool = [&](Tool t) -> bool {
            // One tool per run: a second one is refused even when it is the same tool again, and
            // the callers then return code 2 with no message.
            if (s.tool != Tool::none) return false;
            s.tool = t;
            return true;
        };

        // Source.
        if (a == u"--card") s.card = true;
        else if (a == u"--card-sync" || a == u"--card-sync-window") {
            // Both spellings turn the sync on. Only plain --card-sync may take a screen number,
            // and only when the next argument starts with a digit, so in "--card-sync --card" the
            // second option is still read as one.
            s.card_sync = true;
            if (a == u"--card-sync-window") s.card_sync_window = true;
            else if (i + 1 < n && first_is_digit(args[i + 1])) s.screen_number = read_int(args[++i]);
        } else if (a == u"--card-monitor") {
            s.card_monitor_given = true;
            s.screen_number = read_int(value());
        } else if (a == u"--display") s.display = true;
        else if (a == u"--monitor") {
            // Naming a monitor selects whole-screen capture by itself, without --display.
            s.monitor = read_int(value());
            s.display = true;
        } else if (a == u"--show-whole-screen") s.show_whole_screen = true;
        else if (a == u"--no-pointer") s.draw_pointer = false;
        else if (a == u"--window") s.window = value();
        else if (a == u"--exe") s.exe = value();
        else if (a == u"--hwnd") s.hwnd = read_u64(value());
        else if (a == u"--window-class") s.window_class = value();
        else if (a == u"--test-window") s.test_window = true;
        else if (a == u"--synthetic") s.synthetic = true;
        else if (a == u"--cap-rate") {
            const std::string w = byte_text(value());
            // Any other word, and an absent value, selects cap_lazy.
            s.cap_rate = w == "every" ? cap_every : w == "1.5x" ? cap_1_5x : w == "tick" ? cap_tick
                       : w == "none"  ? cap_none  : cap_lazy;
        } else if (a == u"--cap-hold") s.cap_hold = true;
        else if (a == u"--display-api") s.display_api_wgc = byte_text(value()) == "wgc";
        // Link.
        else if (a == u"--pair") {
            // Separators fall away, so "12-34" gives 1234. A value without digits leaves the code
            // empty while pair_given is still set.
            const std::u16string v = value();
            s.pair_given = true;
            // Only ASCII digits count; they are picked from the wide text so a
            // character whose low byte looks like a digit does not.
            s.pair_code.clear();
            for (char16_t c : v)
                if (is_digit16(c)) s.pair_code.push_back(static_cast<char>(c));
        } else if (a == u"--rx") s.rx = byte_text(value());
        else if (a == u"--replace") s.replace = true;
        else if (a == u"--to-rx") s.to_rx = true;
        else if (a == u"--url") s.url = byte_text(value());
        else if (a == u"--remote-invite") {
            (void)value();
            // The value is thrown away but has to be consumed, or the loop would read it as the
            // next option and refuse it as unknown.
            s.remote_invite = true;
        } else if (a == u"--latency-ms") {
            // An unreadable value reads as 0 and so ends up at 80.
            s.latency_ms = std::clamp(read_int(value()), 80, 4000);
            s.latency_given = true;
        }
        // Video.
        else if (a == u"--w") s.width = read_int(value());
        else if (a == u"--h") s.height = read_int(value());
        else if (a == u"--fps") s.fps = read_int(value());
        else if (a == u"--kbps") {
            s.kbps = read_int(value());
            s.kbps_given = true;
        } else if (a == u"--codec") s.codec = byte_text(value());
        else if (a == u"--preset") s.preset = byte_text(value());
        else if (a == u"--tune") s.tune = byte_text(value());
        else if (a == u"--multipass") s.multipass = byte_text(value());
        else if (a == u"--delay") s.delay = read_int(value());
        else if (a == u"--pool") s.pool = read_int(value());
        else if (a == u"--qsv") s.qsv = true;
        else if (a == u"--gpu-prio") {
            s.gpu_prio = std::clamp(read_int(value()), -7, 7);
            // Tells an explicit 0 apart from the option not being given.
            s.gpu_prio_given = true;
        } else if (a == u"--flush") s.flush = true;
        else if (a == u"--gpu-sync") s.gpu_sync = true;
        // Sound.
        else if (a == u"--audio") {
            s.audio = byte_text(value());
            s.audio_given = true;
        } else if (a == u"--mic") s.mic = byte_text(value());
        else if (a == u"--mic-into-main") s.mic_into_main = true;
        else if (a == u"--apps") {
            const std::u16string v = value();
            std::size_t pos = 0;
            // A last piece without a comma ends at v.size(), which moves pos one past the end and
            // stops the loop. Empty pieces are skipped, so "a.exe,,b.exe" adds two names. Spaces
            // are kept, and names beyond max_app_tracks are dropped without a message.
            while (pos <= v.size()) {
                std::size_t comma = v.find(u',', pos);
                if (comma == std::u16string::npos) comma = v.size();
                if (comma > pos && s.apps.size() < max_app_tracks) s.apps.push_back(v.substr(pos, comma - pos));
                pos = comma + 1;
            }
        } else if (a == u"--synthetic-apps") s.synthetic_apps = std::clamp(read_int(value()), 0, 6);
        else if (a == u"--audio-roles") {
            // Entries accepted before a bad one remain in s.roles, so the settings must not be
            // used after a refusal.
            Verdict v = add_roles(value(), s.roles);
            if (v.ends()) return v;
        } else if (a == u"--auto-level") s.auto_level = true;
        else if (a == u"--no-auto-level") s.auto_level = false;
        else if (a == u"--target-db") s.target_db = read_real(value());
        else if (a == u"--max-gain-db") s.max_gain_db = read_real(value());
        else if (a == u"--beep") s.beep_wasapi = byte_text(value()) == "wasapi";
        // Exclusion.
        else if (a == u"--exclude-session") {
            const std::u16string v = value();
            // Exactly 16 characters, and upper-case hex is refused too. The test is on the wide
            // text, which makes the narrowing below lossless.
            bool ok = v.size() == 16;
            for (char16_t c : v) ok = ok && is_lower_hex16(c);
            if (!ok) return refuse("--exclude-session: expected 16 lower-case hex characters\n");
            s.exclude_session = byte_text(v);
            s.exclude_session_given = true;
            s.record_generation = 1;
        } else if (a == u"--exclude-pid") {
            // Besides malformed numbers this turns away 0 to 4 and ctx.own_pid, so the sender
            // can't be told to exclude itself.
            if (!valid_pid(value(), ctx.own_pid, s.exclude_pid))
                return refuse("--exclude-pid: expected an app's process number\n");
            s.exclude_pid_given = true;
        } else if (a == u"--exclude-name") {
            const std::u16string v = value();
            if (!is_excludable_name(v)) return refuse("--exclude-name: expected an app like Spotify.exe\n");
            s.exclude_name = v;
            s.exclude_name_given = true;
        } else if (a == u"--exclude-watch") s.exclude_watch = true;
        else if (a == u"--exclude-as-track") s.exclude_as_track = true;
        else if (a == u"--desktop-exclude-pid") {
            // The repeat test comes first and short-circuits, so a second use is refused without
            // reading its value.
            if (s.desktop_exclude_pid_given || !valid_pid(value(), ctx.own_pid, s.desktop_exclude_pid))
                return refuse("--desktop-exclude-pid: expected an app's process number\n");
            s.desktop_exclude_pid_given = true;
        } else if (a == u"--desktop-exclude-deadline") {
            // Twenty digits is the length of the largest 64-bit value; that value itself is
            // refused by the upper bound.
            const auto v = all_digits(value(), 20);
            if (s.desktop_exclude_deadline_given || !v || *v < 1 || *v > 18446744073709551614ULL)
                return refuse("--desktop-exclude-deadline: expected the tray's tick count\n");
            // Caps the deadline at 8000 ticks from now: with now at 100000, 200000 becomes 108000
            // and 105000 stays.
            s.desktop_exclude_deadline = std::min<std::uint64_t>(*v, ctx.now_tick_ms + 8000);
            s.desktop_exclude_deadline_given = true;
        } else if (a == u"--desktop-exclude-name") {
            const std::u16string v = value();
            if (!is_excludable_name(v)) return refuse("--desktop-exclude-name: expected an app like Mixer.exe\n");
            s.desktop_exclude_name = v;
            s.desktop_exclude_name_given = true;
        } else if (a == u"--mixer-music") {
            // The value is checked here so that a malformed name gets its own message; a
            // well-formed one is still refused by check_combinations.
            const std::u16string v = value();
            if (!is_exe_name16(v)) return refuse("--mixer-music: expected an app like Spotify.exe\n");
            s.mixer_music = v;
            s.mixer_music_given = true;
        }
        // Tray bookkeeping, camera, tests.
        else if (a == u"--status-inst") {
            const std::u16string v = value();
            // Lower-case hex only, as for the session, but with a free length from 8 to 32.
            bool ok = v.size() >= 8 && v.size() <= 32;
            for (char16_t c : v) ok = ok && is_lower_hex16(c);
            if (!ok) return refuse("--status-inst: expected 8 to 32 hex digits\n");
            s.status_inst = byte_text(v);
        } else if (a == u"--stop-gen") {
            const std::u16string v = value();
            bool ascii = true;
            for (char16_t c : v) ascii = ascii && c < 0x80;
            // Checked before narrowing, because U+0131 would otherwise turn into the digit 1. The
            // -1 sends such text down the same refusal as an unparsable number.
            const std::int64_t g = ascii ? qv::parse_stop_gen(byte_text(v)) : -1;
            if (g < 0) return refuse("--stop-gen: expected a number\n");
            s.stop_gen = g;
        } else if (a == u"--previous-sender-crash") {
            const std::string v = byte_text(value());
            const long long t = std::strtoll(v.c_str(), nullptr, 10);
            // Text without a number gives 0 from strtoll, so unreadable, zero and negative values
            // all end as 0.
            s.previous_crash = t > 0 ? t : 0;
        } else if (a == u"--camera") s.camera = byte_text(value());
        else if (a == u"--camera-consent") s.camera_consent = byte_text(value());
        else if (a == u"--camera-action") s.camera_action = byte_text(value());
        else if (a == u"--quiet") s.quiet = true;
        else if (a == u"--seconds") s.seconds = read_real(value());
        else if (a == u"--brb-after") s.brb_after = read_real(value());
        else if (a == u"--lose") {
            // Takes two arguments. They are read in separate statements because each call moves i,
            // and the order decides which one is the start.
            s.lose_from = read_real(value());
            s.lose_to = read_real(value());
        } else if (a == u"--av-pattern") s.av_pattern = true;
        else if (a == u"--av-offset-ms") {
            // Clamped to -200 through 300; the flag below records that a value was given, even one
            // equal to the default.
            s.av_offset_ms = std::clamp(read_real(value()), -200.0, 300.0);
            s.av_offset_given = true;
        } else if (a == u"--calibrate-av") {
            // The length is optional and defaults to 20. After the clamp it is at least 8 ("5"
            // gives 8), so calibrate_s above 0 means the option was used.
            int secs = 20;
            if (i + 1 < n && first_is_digit(args[i + 1])) secs = read_int(args[++i]);
            s.calibrate_s = std::clamp(secs, 8, 60);
        } else if (a == u"--ffmpeg-dir") s.ffmpeg_dir = value();
        // One-shot tools.
        else if (a == u"--app-volume") {
            // Claims the tool before reading its two values, the application first and then the
            // volume.
            if (!take_tool(Tool::app_volume)) return Verdict{2, ""};
            s.tool_app = value();
            const double v = read_real(value());
            // Only values above 0 and up to 1 are kept; 0, 1.5 and unreadable text all become 1.0.
            s.tool_volume = (v > 0.0 && v <= 1.0) ? v : 1.0;
        } else if (a == u"--list-audio") {
            if (!take_tool(Tool::list_audio)) return Verdict{2, ""};
        } else if (a == u"--list-apps") {
            if (!take_tool(Tool::list_apps)) return Verdict{2, ""};
        } else if (a == u"--local-levels") {
            if (!take_tool(Tool::local_levels)) return Verdict{2, ""};
            std::u16string v = value();
            // A dash or an absent value leaves tool_app empty, which is accepted; anything else
            // must pass the program-name rule.
            if (v == u"-") v.clear();
            if (!v.empty() && !is_exe_name16(v))
                return refuse("--local-levels: expected an app like Spotify.exe\n");
            s.tool_app = v;
        } else if (a == u"--with-pid") s.with_pid = true;
        else if (a == u"--list-personal-devices") s.list_personal_devices = true;
        else return refuse("unknown arg " + qv::to_utf8(a) + "\n");
    }
    return {};
}

// Applies the numbered rules in order, and the first refusal wins. Rules 1 to 7 also bind the
// one-shot tools, which leave at rule 8. The function changes s as it goes and later rules read
// those changes, such as the sound default from rule 11 in rules 12 and 14, so the order can't be
// shuffled freely.
Verdict check_combinations(SenderSettings& s, const CheckContext& ctx) {
    const bool roles = s.roles.in_use;
    // 1.
    if (roles && !s.display && !s.card)
        return refuse("--audio-roles is for Whole screen (--display) and capture-card mode\n");
    // 2. The variable is read into 16 bytes: 16 characters or more do not count.
    if (ctx.qsv_env && ctx.qsv_env->size() < 16 && qv::is_truthy_text(ctx.qsv_env->c_str())) s.qsv = true;
    // Applies whether qsv came from the option or the environment, so it has to follow both. A
    // pool of 4 becomes 10, while 16 stays.
    if (s.qsv && s.pool < 10) s.pool = 10;
    // 3.
    if (s.mixer_music_given || s.desktop_exclude_name_given || s.desktop_exclude_deadline_given)
        return refuse("--mixer-music/--desktop-exclude-pid/--desktop-exclude-name are off in this build\n");
    // 4.
    if (s.list_personal_devices && s.tool != Tool::none)
        return refuse(
            "--list-personal-devices runs on its own: not with --list-apps/--list-audio/--app-volume/--local-levels\n");
    // 5.
    if (s.with_pid && s.tool != Tool::list_apps) return refuse("--with-pid goes with --list-apps only\n");
    // 6.
    if (s.desktop_exclude_pid_given)
        return refuse(
            "--desktop-exclude-pid/--desktop-exclude-name go with --exclude-as-track, --exclude-pid and each other "
            "(another app)\n");
    // 7.
    if (is_audio_tool(s.tool) && (s.display || s.card))
        return refuse(
            "--list-apps/--list-audio/--app-volume/--local-levels are off in Whole screen (--display) and "
            "capture-card mode\n");
    // 8. The tools run in the caller.
    if (s.tool != Tool::none || s.list_personal_devices) return {};
    // 9.
    if (s.synthetic || s.test_window) {
        // Generated pictures and test windows go out without camera or microphone, even when these
        // were asked for.
        s.camera.clear();
        s.mic.clear();
    }
    // Has to follow the clearing above: mixing the microphone into the main sound means nothing
    // without one.
    if (s.mic.empty()) s.mic_into_main = false;
    // 10.
    const bool window_opt = !s.window.empty() || !s.exe.empty() || s.hwnd != 0 || !s.window_class.empty();
    const bool tracks = !s.apps.empty() || s.synthetic_apps > 0;
    if (!s.card) {
        if (s.card_sync || s.card_sync_window) return refuse("--card-sync needs --card\n");
        if (s.card_monitor_given) return refuse("--card-monitor needs --card\n");
    }
    // Also covers a number given after --card-sync, since both options store it in screen_number.
    if (s.screen_number > 8) return refuse("--card-monitor is 0 (the main screen) to 8\n");
    // Taken before rule 11 fills in a default, and only consulted when audio_given is set, so it
    // judges what the user typed.
    const bool system_or_none = s.audio == "system" || s.audio == "none";
    if (s.card) {
        if (s.display || s.synthetic || s.test_window || window_opt || tracks || s.calibrate_s > 0)
            return refuse(
                "--card sends sound only (the picture comes from your capture card): it can't be combined with "
                "--display/--synthetic/--test-window/--window/--exe/--hwnd/--window-class/--apps/--audio-check/"
                "--calibrate-av\n");
        if (s.audio_given && !system_or_none)
            return refuse("--card sends the system sound (--audio system) or none (--audio none)\n");
    }
    // 11.
    if (s.card) {
        // Without this default, --card with --audio-roles or the exclude options would fail rules
        // 12 and 14, which compare the sound with "system".
        if (!s.audio_given) s.audio = "system";
        // Card mode sends sound only, so the picture gets a small fixed size and rate, overriding
        // --w, --h and --kbps.
        s.width = 320;
        s.height = 180;
        s.kbps = 150;
        // Asked only for a sync run and only when the caller supplied the check; ordinary card
        // sending goes on with an anti-cheat service running.
        if (s.card_sync && ctx.anticheat_active && ctx.anticheat_active())
            return refuse("Close the game first, then run the sync check (an anti-cheat service is running)\n");
    } else if (s.display) {
        if (window_opt || s.test_window || s.synthetic || tracks || s.calibrate_s > 0)
            return refuse(
                "--display captures a whole monitor: it can't be combined with "
                "--window/--exe/--hwnd/--window-class/--test-window/--synthetic/--apps/--audio-check/"
                "--calibrate-av\n");
        if (s.audio_given && !system_or_none)
            return refuse("--display sends the system sound (--audio system) or none (--audio none)\n");
        // The same default as in card mode; an explicit "none" is kept.
        if (!s.audio_given) s.audio = "system";
    } else if (s.audio_given && s.audio == "system") {
        return refuse("--audio system is for --display\n");
    }
    // 12.
    if (roles && (!(s.display || s.card) || s.synthetic || s.audio != "system"))
        return refuse(
            "--audio-roles requires system loopback with Whole screen or capture-card sending to a streaming PC\n");
    // 13.
    if (s.exclude_as_track && !s.exclude_watch)
        return refuse("--exclude-as-track needs --exclude-watch and a streaming PC (not the cloud PC)\n");
    // 14.
    if (s.exclude_pid_given || s.exclude_name_given || s.exclude_watch) {
        // Needs one system mix to take the app out of, hence no separate roles. A process number
        // must come with a name, while a name may stand alone. Rules 13 and 15 require
        // --exclude-watch, so --exclude-as-track and --exclude-session are bound by this rule as
        // well.
        const bool ok = (s.display || s.card) && s.audio == "system" && !roles && !s.synthetic &&
                        (!s.exclude_pid_given || !s.exclude_name.empty());
        if (!ok)
            return refuse(
                "--exclude-pid/--exclude-name/--exclude-watch keep one app off the one-mix system sound of Whole "
                "screen or capture-card mode (with --exclude-name, never with --audio-roles)\n");
    }
    // 15.
    if (s.exclude_session_given && !s.exclude_watch) return refuse("--exclude-session needs --exclude-watch\n");
    return {};
}

}  // namespace qvsend
