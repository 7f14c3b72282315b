/*
 * Pure checks on text that return yes or no and keep no state: window classes and program names
 * are compared with fixed lists, paths and sound routes are tested by shape.
 */
#include "capture/validators.h"

#include "capture/game_lists.h"
#include "common/text/text.h"

namespace qvcap {

bool is_engine_window_class(std::string_view cls) {
    for (auto c : engine_window_classes)
        if (qv::equals_nocase(cls, c)) return true;
    return false;
}

bool is_not_game_program(std::string_view name) {
    // "Quorvane" is 8 bytes, so "quorvane-x.exe" matches by its start.
    if (name.size() >= 8 && qv::equals_nocase(name.substr(0, 8), "Quorvane")) return true;
    for (auto n : never_game_programs)
        if (qv::equals_nocase(name, n)) return true;
    return false;
}

bool is_not_game_program(std::u16string_view name) {
    // Every listed name is ASCII, so a name with other characters can only
    // match through its "Quorvane" prefix; UTF-8 keeps both checks exact.
    return is_not_game_program(qv::to_utf8(name));
}

bool is_exe_path(std::string_view p) {
    if (p.size() < 6 || p.size() > 512) return false;
    // The length check above makes p[1] and p[2] readable, and passing this line means a backslash
    // exists for rfind to find.
    if (!(p[0] == '\\' || (p[1] == ':' && p[2] == '\\'))) return false;
    for (char c : p)
        if (c == '"' || static_cast<unsigned char>(c) < 0x20) return false;
    auto slash = p.rfind('\\');
    // "C:\a.exe" has the shortest leaf allowed, 5 bytes.
    std::string_view leaf = p.substr(slash + 1);
    return leaf.size() >= 5 && qv::equals_nocase(leaf.substr(leaf.size() - 4), ".exe");
}

bool is_route_shape(std::string_view text) {
    int parts = 0;
    std::size_t start = 0;
    while (true) {
        auto dot = text.find('.', start);
        std::string_view part = text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
        ++parts;
        // The empty test refuses empty text and leading, trailing or doubled dots.
        if (parts > 7 || part.empty()) return false;
        if (parts <= 6) {
            if (part.size() > 2) return false;
            for (char c : part)
                if (c < '0' || c > '9') return false;
        } else {
            if (part.size() != 8) return false;
            for (char c : part)
                if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
        }
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    // "1.0.2.0.0.13" passes with 6 parts, as does the same with ".0a1b2c3d" added.
    return parts == 6 || parts == 7;
}

}  // namespace qvcap
