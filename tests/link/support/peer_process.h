#pragma once
// quorvane-peer started as a child process: it prints the port it listens on,
// serves until its standard input closes, then prints one line per connection.
// A PeerChild seen as a whole: what it prints after "listening" comes back as
// one text.
#include <string>
#include <vector>

#include "tests/link/support/peer_child.h"

namespace qvtest {

class PeerProcess {
public:
    // args follow the program name; secrets (64 hex digits each) reach the
    // child through its environment, never its command line.
    explicit PeerProcess(const std::vector<std::string>& args, const std::vector<std::string>& secrets = {})
        : child_(args, secrets) {}
    bool ok() const { return child_.started(); }
    int port() const { return child_.port(); }
    int pid() const { return child_.pid(); }
    // Closes the child's input and returns what it printed after "listening".
    std::string finish();

private:
    PeerChild child_;
    std::string out_;
    bool finished_ = false;
};

}  // namespace qvtest
