#pragma once
// The sender's stop event: the sender creates it and holds it for its whole
// run, so its existence tells that a sender runs in this session.

namespace qv {

inline constexpr const char* sender_stop_event_name = "Local\\QuorvaneSenderStop";

// Whether a sender process runs, judged by its stop event: true when the
// event opens, false when it is not found, true on any other failure (a
// sender that cannot be ruled out counts as running).
bool sender_stop_event_exists();

}  // namespace qv
