/*
 * Copies the answer-driven sound settings under the status lock, so that later comparisons work
 * against one consistent set of values.
 */
#include "sender/start/card_plan.h"

#include <mutex>

namespace qvsend {

CardPlan card_reply_snapshot(SenderState& st, int user_choice) {
    std::lock_guard<std::mutex> lock(st.status_mu);
    CardPlan p;
    p.sound_only = user_choice == 0 || user_choice == 1 ? user_choice == 1 : st.card_audio.load() == 1;
    p.layout = st.rx.card_layout;
    p.audio_cap = st.audio_cap.load();
    return p;
}

bool card_reply_changed(SenderState& st, const CardPlan& snapshot, int user_choice, bool card_mode, bool watching) {
    if (!card_mode || !watching) return false;
    std::lock_guard<std::mutex> lock(st.status_mu);
    if (st.card_audio.load() < 0) return false;
    // With no user choice, an answer of 1 means sound only; a choice of 0 or 1 hides changes in
    // that answer.
    const bool sound_only = user_choice == 0 || user_choice == 1 ? user_choice == 1 : st.card_audio.load() == 1;
    if (sound_only != snapshot.sound_only || st.rx.card_layout != snapshot.layout) return true;
    return st.rx.card_layout && st.audio_cap.load() != snapshot.audio_cap;
}

}  // namespace qvsend
