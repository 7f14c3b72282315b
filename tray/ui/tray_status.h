#pragma once
// The tray's status snapshot: the two status lines with their colour words
// and the flags the menu, the icon and the card need. One process-wide value,
// replaced whole once a second by the window thread and read by server
// threads too: it is published as a shared immutable copy.
#include <memory>
#include <string>
#include <string_view>

namespace qv {

struct TrayStatus {
    std::string line1 = "THIS PC → Nothing is leaving this PC";
    std::string line2 = "STREAMING PC → Can't tell if you're live";
    std::string state1 = "grey";      // "blue" while a feed is sent
    std::string state2 = "unknown";   // live, notlive, unknown, unreachable, or another word
    bool sending = false;
    bool stale = true;
    bool camera = false;
    bool mic = false;
    bool platform = false;            // a streaming platform needs the user
    bool operator==(const TrayStatus&) const = default;
};

// The cautious status the tray starts with.
TrayStatus default_tray_lines();
// One of the demo states ("idle", "private", "live", "attention",
// "unreachable"; any other name: the can't-tell state).
TrayStatus demo_tray_status(std::string_view name);
// The sample Streaming-PC name of the demo states.
inline constexpr const char* demo_streaming_pc = "STREAM-PC";

// 2 live, 3 can't tell (unknown or unreachable), 1 sending, 0 idle.
int tray_state(const TrayStatus& s);

// The published snapshot (the default until the first publish).
std::shared_ptr<const TrayStatus> tray_status();
void publish_tray_status(TrayStatus s);
int tray_state();
// Publishes a demo state.
void demo_tray_lines(std::string_view name);

}  // namespace qv
