/*
 * Turns the tray's snapshot into a small JSON reply in two steps. status_ro_state first decides
 * whether the snapshot is recent enough, and status_ro_json then writes the state it is handed,
 * not the one inside the snapshot. Codes become words from fixed tables, so no text needs
 * escaping.
 */
#include "web/status_ro.h"

#include <algorithm>
#include <string_view>

namespace qvweb {

namespace {

// The code is the index: 3 in sending_words gives "sending", while 4 or -1 gives the fallback
// word.
template <std::size_t N>
std::string_view word(const std::string_view (&table)[N], int code, std::string_view otherwise) {
    return code >= 0 && static_cast<std::size_t>(code) < N ? table[code] : otherwise;
}

constexpr std::string_view sending_words[] = {"unknown", "idle", "connecting", "sending"};
constexpr std::string_view mode_words[] = {"unknown", "display", "window", "card_audio_only", "card_placeholder",
                                           "synthetic"};
constexpr std::string_view role_words[] = {"game", "app", "mic", "chat", "music", "alerts"};
constexpr std::size_t max_tracks = 8;

}  // namespace

int status_ro_state(const StatusRoRead& snap, std::uint64_t now_ms) {
    // The order test comes before the subtraction, which is unsigned and would wrap for a snapshot
    // from the future. An age of 2000 still counts, 2001 does not.
    if (snap.taken_ms == 0 || now_ms < snap.taken_ms || now_ms - snap.taken_ms > 2000) return 0;
    return snap.state >= 0 && snap.state <= 3 ? snap.state : 0;
}

std::string status_ro_json(int state, const StatusRoRead& snap) {
    std::string out = "{\"schema_version\":1,\"build_id\":\"1.1.0+status-ro.1\",\"sending\":\"";
    out += word(sending_words, state, "unknown");
    out += "\",\"capture_mode\":\"";
    out += state == 3 ? word(mode_words, snap.capture_mode, "unknown") : "unknown";
    out += "\",\"audio_manifest\":[";
    if (state == 3) {
        // Tracks past the eighth are left out.
        const std::size_t n = std::min(snap.tracks.size(), max_tracks);
        for (std::size_t i = 0; i < n; ++i) {
            const StatusRoTrack& t = snap.tracks[i];
            if (i) out += ',';
            out += "{\"track_index\":" + std::to_string(t.track_index) + ",\"role\":\"";
            out += word(role_words, t.role, "unknown");
            out += "\",\"sample_rate\":" + std::to_string(t.sample_rate) + ",\"channels\":" +
                   std::to_string(t.channels) + "}";
        }
    }
    out += "]}";
    return out;
}

}  // namespace qvweb
