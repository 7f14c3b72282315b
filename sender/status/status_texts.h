#pragma once
// The sender's two status lines: what leaves this PC, and what the Streaming
// PC says about going live.
#include <string>
#include <string_view>

#include "sender/status/sender_state.h"

namespace qvsend {

struct StatusTexts {
    std::string line1;
    std::string state1 = "grey";
    std::string line2;
    std::string state2 = "unknown";
};

// The texts for `now` (performance-counter seconds) from the answers and the
// sending and reconnecting flags; name is the Streaming PC's display name.
StatusTexts compute_status_texts(const RxAnswers& rx, bool sending, bool reconnecting, const std::string& name,
                                 double now);

// Recomputes the texts of the state under its status mutex.
void update_status_texts(SenderState& st, double now);

// The text cut to at most max bytes, never inside a UTF-8 character.
std::string cut_utf8(std::string text, std::size_t max);
// Text from the peer as this program keeps it: invalid UTF-8 sequences become
// U+FFFD, then cut to at most `max` bytes on a character boundary.
std::string whole_utf8(std::string_view text, std::size_t max);

}  // namespace qvsend
