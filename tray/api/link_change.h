#pragma once
// The link-change slot: one pairing or platform-destination request at a
// time, and no Sender start while one runs.
namespace qv {

// Under the tray main lock (taken here). With skip_after_setup set and the
// setup done: true without claiming. Otherwise, when the slot is free and
// ignore_sender is set or no Sender is alive, claims it (claimed = true) and
// answers true; else false.
bool claim_link_change(bool& claimed, bool skip_after_setup, bool ignore_sender);
// Frees the slot when `claimed` is set.
void release_link_change(bool claimed);

// Holds a claim for a scope.
class LinkChangeClaim {
public:
    LinkChangeClaim(bool skip_after_setup, bool ignore_sender);
    ~LinkChangeClaim() { release_link_change(claimed_); }
    LinkChangeClaim(const LinkChangeClaim&) = delete;
    LinkChangeClaim& operator=(const LinkChangeClaim&) = delete;
    bool allowed() const { return allowed_; }
    bool claimed() const { return claimed_; }

private:
    bool claimed_ = false;
    bool allowed_ = false;
};

}  // namespace qv
