/*
 * Turns the listing tool's text into pairs of program name and process id, and answers questions
 * about program names. The parser is a tolerant scan rather than a full JSON reader: it walks from
 * one brace pair to the next and skips an object it cannot use, so one bad entry does not lose the
 * rest. An object with several ids yields one pair for each, in the order found, and find_app_pid
 * relies on that order by taking the first match. Name comparisons ignore ASCII case.
 */
#include "tray/sound/app_list.h"

#include <array>
#include <cmath>
#include <cstdlib>

#include "capture/validators.h"
#include "common/text/text_parse.h"

namespace qv {

namespace {

bool offered(std::string_view exe) { return is_exe_name(exe) && !qvcap::is_not_game_program(exe); }

// Up to 11 decimal digits at `at`; moves `at` past them. False without a digit.
bool read_id(std::string_view s, std::size_t& at, std::uint64_t& out) {
    out = 0;
    std::size_t n = 0;
    // A 32-bit id has at most 10 digits. Reading an eleventh lets a number such as 42949672960
    // arrive as too large, to be dropped by keep(), instead of being cut to a valid-looking id.
    while (at < s.size() && n < 11 && s[at] >= '0' && s[at] <= '9') {
        out = out * 10 + static_cast<std::uint64_t>(s[at] - '0');
        ++at;
        ++n;
    }
    return n > 0;
}

void keep(std::vector<std::uint64_t>& ids, std::uint64_t id) {
    if (id < 5 || id > 0xFFFFFFFFull) return;
    // The same id may stand in both "pid" and "pids"; it is kept once.
    for (auto v : ids)
        if (v == id) return;
    ids.push_back(id);
}

bool ends_with_nocase(std::string_view s, std::string_view tail) {
    return s.size() >= tail.size() && equals_nocase(s.substr(s.size() - tail.size()), tail);
}

}  // namespace

bool parse_sound_app_list(std::string_view text, std::vector<SoundAppPair>& out) {
    out.clear();
    const std::size_t open = text.find('[');
    const std::size_t close = text.rfind(']');
    if (open == std::string_view::npos || close == std::string_view::npos || close < open) return false;
    std::size_t at = open;
    while (out.size() < 256) {
        const std::size_t lb = text.find('{', at);
        if (lb == std::string_view::npos || lb > close) break;
        // Objects are taken as flat: the first closing brace ends one.
        const std::size_t rb = text.find('}', lb);
        if (rb == std::string_view::npos || rb > close) break;
        // Moved on before any of the checks below, so a skipped object is not scanned again.
        at = rb + 1;
        const std::string_view obj = text.substr(lb, rb - lb + 1);

        const std::string_view exe_key = "\"exe\":\"";
        const std::size_t e = obj.find(exe_key);
        if (e == std::string_view::npos) continue;
        const std::size_t name_at = e + exe_key.size();
        const std::size_t name_end = obj.find('"', name_at);
        if (name_end == std::string_view::npos) continue;
        const std::string_view exe = obj.substr(name_at, name_end - name_at);
        if (!offered(exe)) continue;

        std::vector<std::uint64_t> ids;
        std::uint64_t id = 0;
        // The key includes its closing quote, so "pids" does not match here. This id goes in first
        // and is thus the one find_app_pid returns for the object.
        if (const std::size_t p = obj.find("\"pid\":"); p != std::string_view::npos) {
            std::size_t q = p + 6;
            if (read_id(obj, q, id)) keep(ids, id);
        }
        if (const std::size_t p = obj.find("\"pids\":["); p != std::string_view::npos) {
            std::size_t q = p + 8;
            // Takes up to 16 ids and stops at the first character that is not a comma right after
            // a number; the ids read so far still count.
            for (int n = 0; n < 16; ++n) {
                if (!read_id(obj, q, id)) break;
                keep(ids, id);
                if (q >= obj.size() || obj[q] != ',') break;
                ++q;
            }
        }
        for (auto v : ids) {
            // The cap can fall in the middle of an object, whose remaining ids are then left out.
            if (out.size() >= 256) break;
            out.push_back({std::string(exe), static_cast<std::uint32_t>(v)});
        }
    }
    return true;
}

std::uint32_t find_app_pid(const std::vector<SoundAppPair>& list, std::string_view exe) {
    for (const auto& p : list)
        if (equals_nocase(p.exe, exe)) return p.pid;
    return 0;
}

std::string app_label(std::string_view exe) {
    // A name that is just ".exe" stays whole, so the label does not become empty.
    if (exe.size() > 4 && ends_with_nocase(exe, ".exe")) return std::string(exe.substr(0, exe.size() - 4));
    return std::string(exe);
}

bool is_browser_exe(std::string_view exe) {
    static constexpr std::array<std::string_view, 8> names{"chrome.exe", "msedge.exe", "firefox.exe", "opera.exe",
                                                           "opera_gx.exe", "brave.exe", "vivaldi.exe", "arc.exe"};
    for (auto n : names)
        if (equals_nocase(exe, n)) return true;
    return false;
}

bool is_known_game_program(std::string_view exe) {
    static constexpr std::array<std::string_view, 38> names{
        "javaw.exe", "Minecraft.Windows.exe", "RobloxPlayerBeta.exe", "RocketLeague.exe", "cs2.exe", "csgo.exe",
        "VALORANT-Win64-Shipping.exe", "League of Legends.exe", "r5apex.exe", "r5apex_dx12.exe", "Overwatch.exe",
        "GTA5.exe", "GTA5_Enhanced.exe", "cod.exe", "ModernWarfare.exe", "cod24-cod.exe", "dota2.exe",
        "eldenring.exe", "RainbowSix.exe", "RainbowSix_Vulkan.exe", "destiny2.exe", "TslGame.exe", "Wow.exe",
        "Diablo IV.exe", "Hearthstone.exe", "EAFC25.exe", "FC25.exe", "EAFC26.exe", "FC26.exe", "GeometryDash.exe",
        "Terraria.exe", "Stardew Valley.exe", "RustClient.exe", "Rust.exe", "Minecraft.exe", "deadlock.exe",
        "project8.exe", "helldivers2.exe"};
    for (auto n : names)
        if (equals_nocase(exe, n)) return true;
    // The tail itself is 19 characters long, so something must stand before it.
    return exe.size() > 19 && ends_with_nocase(exe, "-win64-shipping.exe");
}

double listed_peak(std::string_view object) {
    if (object.size() < 7) return 0.0;
    const std::size_t p = object.find("\"peak\":");
    if (p == std::string_view::npos) return 0.0;
    // strtod needs a terminated string, which a view does not promise, hence the copy. It stops at
    // the first character that does not fit: "0.25,..." gives 0.25, and text without a number
    // gives 0.
    const std::string num(object.substr(p + 7, 32));
    const double v = std::strtod(num.c_str(), nullptr);
    // strtod also accepts "inf" and "nan", which would upset a later clamp or comparison.
    return std::isfinite(v) ? v : 0.0;
}

}  // namespace qv
