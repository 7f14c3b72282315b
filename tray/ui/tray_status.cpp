/*
 * Holds the current status as a shared pointer to a constant object and derives the tray state
 * from it. Publishing swaps the pointer under a mutex, so a reader sees one whole snapshot, not a
 * mix of two. The demo states go out by the same path.
 */
#include "tray/ui/tray_status.h"

#include <mutex>

namespace qv {

namespace {

std::mutex g_mu;
// Starts with a default status, so callers can dereference the pointer before anything has been
// published.
std::shared_ptr<const TrayStatus>& current() {
    static std::shared_ptr<const TrayStatus> s = std::make_shared<const TrayStatus>();
    return s;
}

}  // namespace

TrayStatus default_tray_lines() { return TrayStatus{}; }

// Begins as a private feed being sent; the branches then change what differs. "live" keeps the
// private first line and sending flag, and tray_state() gives 2 for it.
TrayStatus demo_tray_status(std::string_view name) {
    TrayStatus s;
    s.stale = false;
    const std::string pc = demo_streaming_pc;
    const std::string private_line = "THIS PC → Private feed to " + pc;
    s.sending = true;
    s.state1 = "blue";
    s.line1 = private_line;
    if (name == "idle") {
        s.sending = false;
        s.state1 = "grey";
        s.line1 = "THIS PC → Nothing is leaving this PC";
        s.line2 = "STREAMING PC → Not live";
        s.state2 = "notlive";
    } else if (name == "private") {
        s.line2 = "STREAMING PC → Not live";
        s.state2 = "notlive";
    } else if (name == "live") {
        s.line2 = "STREAMING PC → LIVE on Twitch  1:42:10";
        s.state2 = "live";
    } else if (name == "attention") {
        s.line2 = "STREAMING PC → LIVE on 1 of 2";
        s.state2 = "live";
        s.platform = true;
    } else if (name == "unreachable") {
        s.line1 = "THIS PC → Trying again…";
        s.line2 = "STREAMING PC → Can't reach " + pc + ". Was LIVE 20 s ago. Treat yourself as live.";
        s.state2 = "unreachable";
    } else {
        s.line2 = "STREAMING PC → Can't tell if you're live: Quorvane can't see OBS there yet";
        s.state2 = "unknown";
    }
    return s;
}

// The Streaming PC's word is tested before the sending flag: "live" gives 2 even when nothing is
// sent from here. "notlive" and words not listed leave the choice to the flag.
int tray_state(const TrayStatus& s) {
    if (s.state2 == "live") return 2;
    if (s.state2 == "unknown" || s.state2 == "unreachable") return 3;
    return s.sending ? 1 : 0;
}

// The returned pointer keeps its snapshot alive, so it stays valid and unchanged after a later
// publish.
std::shared_ptr<const TrayStatus> tray_status() {
    std::lock_guard lk(g_mu);
    return current();
}

void publish_tray_status(TrayStatus s) {
    auto next = std::make_shared<const TrayStatus>(std::move(s));
    std::lock_guard lk(g_mu);
    current() = std::move(next);
}

int tray_state() { return tray_state(*tray_status()); }

void demo_tray_lines(std::string_view name) { publish_tray_status(demo_tray_status(name)); }

}  // namespace qv
