#pragma once
// The hosted-service stand-in (tests/tools/hosted-stub) run for one test:
// a certificate authority made for it, the server on a free loopback port,
// its script and its request log.
#include <filesystem>
#include <string>
#include <vector>

#include "common/json/json.h"

#include "platform/process/process.h"
#include "platform/sim/machine.h"

namespace qvtest {

class HostedStub {
public:
    // Everything lives under dir; port() is 0 when the stand-in did not start.
    explicit HostedStub(const std::filesystem::path& dir);
    ~HostedStub();
    HostedStub(const HostedStub&) = delete;
    HostedStub& operator=(const HostedStub&) = delete;

    int port() const { return port_; }
    std::filesystem::path ca_file() const { return dir_ / "ca/ca.pem"; }
    // Where uploads that passed the checks are stored, as <id>.zip.
    std::filesystem::path store() const { return dir_ / "store"; }
    // Replaces the script at once (the stand-in reads it for each request).
    void script(const std::string& json);
    // The basic simulated machine, trusting the stand-in's authority and
    // sending the service and update hosts to it.
    qvplat::sim::Machine machine() const;
    // The request log: one JSON object per line; and parsed.
    std::string log() const;
    std::vector<qv::JsonValue> requests() const;
    void clear_log();

private:
    std::filesystem::path dir_;
    qvplat::Spawned stub_;
    int port_ = 0;
};

}  // namespace qvtest
