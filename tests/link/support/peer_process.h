#pragma once
// quorvane-peer started as a child process: it prints the port it listens on,
// serves until its standard input closes, then prints one line per connection.
#include <string>
#include <vector>

#include "platform/process.h"

namespace qvtest {

class PeerProcess {
public:
    // args follow the program name; secrets (64 hex digits each) reach the
    // child through its environment, never its command line.
    explicit PeerProcess(const std::vector<std::string>& args, const std::vector<std::string>& secrets = {});
    ~PeerProcess();
    bool ok() const { return port_ > 0; }
    int port() const { return port_; }
    int pid() const { return child_.process.pid(); }
    // Closes the child's input and returns what it printed after "listening".
    std::string finish();

private:
    qvplat::Spawned child_;
    int port_ = 0;
    std::string out_;
};

}  // namespace qvtest
