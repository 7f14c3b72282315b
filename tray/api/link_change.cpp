/*
 * Guards the link_change flag in sender_control(): a claim tests and sets it under one hold of the
 * main lock, and the scope object gives back only what it claimed itself.
 */
#include "tray/api/link_change.h"

#include "tray/supervise/liveness.h"
#include "tray/lock_rank.h"
#include "tray/supervise/sender_control.h"
#include "tray/prefs/setup_prefs.h"

namespace qv {

bool claim_link_change(bool& claimed, bool skip_after_setup, bool ignore_sender) {
    claimed = false;
    MainLock lock;
    if (skip_after_setup && setup_prefs().setup_done) return true;
    SenderControl& c = sender_control();
    if (c.link_change) return false;
    if (!ignore_sender && sender_liveness() != Liveness::gone) return false;
    c.link_change = true;
    claimed = true;
    return true;
}

void release_link_change(bool claimed) {
    if (!claimed) return;
    MainLock lock;
    sender_control().link_change = false;
}

// claimed_ is declared before allowed_, so it is already set up when claim_link_change writes to
// it; the opposite order would let its initializer erase the claim.
LinkChangeClaim::LinkChangeClaim(bool skip_after_setup, bool ignore_sender)
    : allowed_(claim_link_change(claimed_, skip_after_setup, ignore_sender)) {}

}  // namespace qv
