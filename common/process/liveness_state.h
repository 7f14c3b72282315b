#pragma once
// Whether the sender is alive, gone or cannot be ruled out. One type for the
// tray's own check, the hooks other subsystems ask through and the state
// document, so that every reader means the same thing by each value.
#include <string_view>

namespace qv {

enum class Liveness { gone, alive, unknown };

// The state document's "sender_state" text.
constexpr std::string_view liveness_name(Liveness l) {
    return l == Liveness::alive ? "alive" : l == Liveness::unknown ? "unknown" : "gone";
}

}  // namespace qv
