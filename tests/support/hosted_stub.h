#pragma once
// The hosted-service stand-in (tests/tools/hosted-stub) run for one test: a
// test CA made in the given folder, the HTTPS server on a free port of
// 127.0.0.1, its route script and its request log.
#include <filesystem>
#include <string>

#include "platform/process.h"

namespace qvtest {

class HostedStub {
public:
    explicit HostedStub(const std::filesystem::path& dir);
    ~HostedStub();
    HostedStub(const HostedStub&) = delete;
    HostedStub& operator=(const HostedStub&) = delete;

    // 0 when the stand-in did not start.
    int port() const { return port_; }
    std::filesystem::path ca_file() const { return dir_ / "ca/ca.pem"; }
    // Replaces the route script (hosted_stub.py says its form) at once.
    void script(const std::string& json);
    std::string log() const;

private:
    std::filesystem::path dir_;
    qvplat::Spawned stub_;
    int port_ = 0;
};

}  // namespace qvtest
