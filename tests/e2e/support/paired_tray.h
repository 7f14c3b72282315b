#pragma once
// A tray (the harness, with its fake sender) paired with a quorvane-peer that
// listens on one of the private namespace's test addresses, for the tests of
// the Streaming-PC features: the pairing file is written as pairing by code
// would leave it, with the peer's port.
#include <memory>
#include <string>
#include <vector>

#include "common/json/json.h"
#include "tests/e2e/support/sender_world.h"
#include "tests/e2e/tray_support.h"

namespace qvtest {

bool in_private_netns();

class PairedTray {
public:
    explicit PairedTray(const std::string& addr, std::vector<std::string> peer_args = {},
                        const qvplat::sim::Machine& machine = qvplat::sim::basic_machine());

    bool ready() const { return ready_; }
    // One API call; every body is kept for later checks.
    ApiAnswer api(const std::string& method, const std::string& path, const std::string& body = "");
    // The same, expecting 200, parsed.
    qv::JsonValue call(const std::string& method, const std::string& path, const std::string& body = "");
    std::string peer_text() { return peer_->text(); }
    std::string tray_text() { return tray_.output(0); }
    std::filesystem::path data() const { return tray_.data(); }
    std::filesystem::path temp() const { return tray_.temp(); }
    const std::string& bodies() const { return bodies_; }
    void peer_say(const std::string& line) { peer_->say(line); }
    // The peer's output once it holds `text` (false after the wait).
    bool peer_wait_for(const std::string& text, int seconds = 10) { return peer_->wait_for(text, seconds); }
    int tray_pid() const { return tray_pid_; }
    // Quits the tray as the menu's Quit does; true when it ended with code 0 in time.
    bool quit(int ms = 20000);

private:
    TrayWorld tray_;
    std::unique_ptr<Proc> peer_;
    std::string bodies_;
    bool ready_ = false;
    int tray_pid_ = 0;
};

}  // namespace qvtest
