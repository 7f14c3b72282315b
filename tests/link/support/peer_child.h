#pragma once
// quorvane-peer as a child process: started with arguments, its standard
// output read line by line, ended by closing its standard input.
#include <optional>
#include <string>
#include <vector>

#include "platform/process/process.h"

namespace qvtest {

// The value of QUORVANE_PEER_SECRETS for these secrets, or nullopt (the
// variable removed) when there are none.
std::optional<std::string> peer_secrets_env(const std::vector<std::string>& secrets);

class PeerChild {
public:
    // Starts QV_BIN_DIR/quorvane-peer with args and waits for "listening <port>".
    // secrets (64 hex digits each) reach it through its environment.
    explicit PeerChild(const std::vector<std::string>& args, const std::vector<std::string>& secrets = {});
    ~PeerChild();
    PeerChild(const PeerChild&) = delete;
    PeerChild& operator=(const PeerChild&) = delete;

    bool started() const { return port_ != 0; }
    int port() const { return port_; }
    int pid() const { return child_.process.pid(); }
    // The first output line not taken yet that starts with prefix, without
    // the prefix; "" after timeout_ms. Other lines stay for later calls.
    std::string wait_line(const std::string& prefix, int timeout_ms = 10000);
    // Every line read so far.
    const std::vector<std::string>& lines() const { return lines_; }
    // Closes standard input and waits for the summary; the lines that came after.
    std::vector<std::string> finish(int timeout_ms = 10000);

private:
    bool read_line(std::string& line, int timeout_ms);
    qvplat::Spawned child_;
    std::string buf_;
    std::vector<std::string> lines_;
    std::vector<bool> taken_;
    int port_ = 0;
    bool finished_ = false;
};

}  // namespace qvtest
