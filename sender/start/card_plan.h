#pragma once
// The capture-card plan: what the Streaming PC's answers say about sending
// the card's sound (sound only, an announced sound layout, tracks per feed),
// taken once at start-up and compared on every turn, so that a changed plan
// starts a fresh feed.
#include "sender/status/sender_state.h"

namespace qvsend {

struct CardPlan {
    bool sound_only = false;
    bool layout = false;
    int audio_cap = -2;
    bool operator==(const CardPlan&) const = default;
};

// user_choice 0 or 1 decides sound only; any other value follows the answer.
CardPlan card_reply_snapshot(SenderState& st, int user_choice);
// False unless card mode and watching; false while there is no answer yet;
// true when the decision, the layout flag or (with a layout) the track count
// moved away from the snapshot.
bool card_reply_changed(SenderState& st, const CardPlan& snapshot, int user_choice, bool card_mode, bool watching);

}  // namespace qvsend
