/*
 * Condenses the facts behind a music check into hashes and flags that can be compared field by
 * field.
 */
#include "tray/sound/music_evidence.h"

#include <string>

namespace qv {

std::uint32_t fnv1a32(std::string_view bytes, std::uint32_t basis) {
    std::uint32_t h = basis;
    for (unsigned char c : bytes) {
        h ^= c;
        h *= 16777619u;
    }
    return h;
}

qvmcrun::Evidence app_fingerprint(std::uint32_t device_changes, std::string_view program,
                                  std::uint64_t routing_generation, std::uint64_t keep_off_changes,
                                  std::string_view exclude_session, bool sending, bool track, int keep_off_state,
                                  bool browser) {
    std::string text;
    // 42 covers two separators and two 64-bit numbers of up to 20 digits each.
    text.reserve(program.size() + 42);
    // Folds ASCII letters alone, so Spotify.exe and spotify.exe match; with 3 and 7 the text is
    // spotify.exe|3|7.
    for (char c : program) text.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
    text += '|';
    text += std::to_string(routing_generation);
    text += '|';
    text += std::to_string(keep_off_changes);
    qvmcrun::Evidence e;
    e.output_changes = device_changes;
    e.music_app = fnv1a32(text);
    // Moves a computed 0 to 1, since 0 is the value of an unset field.
    if (e.music_app == 0) e.music_app = 1;
    e.browser = browser ? 1 : 0;
    e.unsupported = sending && track && keep_off_state == 2 ? 1 : 0;
    e.lost = sending && track && keep_off_state == 4 ? 1 : 0;
    if (sending && !exclude_session.empty()) {
        e.session = fnv1a32(exclude_session);
        if (e.session == 0) e.session = 1;
    }
    return e;
}

}  // namespace qv
