/*
 * Makes a certificate authority with a helper program, starts the Python server as a child, and
 * deals with it through files in one folder: the port file tells that it is up, the script steers
 * it and the log is read back. The constructor blocks until a port appears or the start fails, so
 * a test should look at port() before it relies on machine().
 */
#include "tests/support/hosted_stub.h"

#include <chrono>
#include <thread>

#include "tests/support/temp_dir.h"

namespace qvtest {

namespace fs = std::filesystem;

HostedStub::HostedStub(const fs::path& dir) : dir_(dir) {
    const std::string tools = std::string(QV_SOURCE_DIR) + "/tests/tools/hosted-stub/";
    qvplat::SpawnOptions ca;
    ca.argv = {tools + "make-test-ca", (dir / "ca").string()};
    qvplat::Spawned made;
    // The tool gets 60 seconds and must exit with 0; otherwise no server is started.
    if (qvplat::spawn(ca, made) != qvplat::Err{} || !made.process.wait(60000) || made.process.exit_code() != 0) return;
    // The server's command line names the store and the script, so both exist before it starts.
    fs::create_directories(store());
    script("{}");
    qvplat::SpawnOptions opt;
    opt.argv = {"python3", tools + "hosted_stub.py", "--cert", (dir / "ca/server.pem").string(), "--key",
                (dir / "ca/server.key").string(), "--port-file", (dir / "port").string(), "--script",
                (dir / "script.json").string(), "--log", (dir / "log.jsonl").string(), "--store", store().string()};
    if (qvplat::spawn(opt, stub_) != qvplat::Err{}) return;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // Ends early when the child dies, instead of waiting out the 60 seconds.
    while (std::chrono::steady_clock::now() < deadline && stub_.process.running()) {
        // A port file that is not there yet reads as empty and means another round.
        const std::string p = get(dir / "port");
        if (!p.empty()) {
            port_ = std::stoi(p);
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

HostedStub::~HostedStub() { stub_.process.terminate(1); }

void HostedStub::script(const std::string& json) {
    // The rename swaps the file in one step, so a reader gets the old script or the new one, not a
    // half-written one.
    put(dir_ / "script.json.tmp", json);
    fs::rename(dir_ / "script.json.tmp", dir_ / "script.json");
}

qvplat::sim::Machine HostedStub::machine() const {
    auto m = qvplat::sim::basic_machine();
    m.https_ca_file = ca_file().string();
    m.https_hosts = {{"service.quorvane.test", static_cast<std::uint32_t>(port_)},
                     {"updates.quorvane.test", static_cast<std::uint32_t>(port_)}};
    return m;
}

std::string HostedStub::log() const { return get(dir_ / "log.jsonl"); }

std::vector<qv::JsonValue> HostedStub::requests() const {
    std::vector<qv::JsonValue> out;
    const std::string text = log();
    std::size_t at = 0;
    while (at < text.size()) {
        std::size_t end = text.find('\n', at);
        // A last line without a newline still counts, while empty lines are skipped.
        if (end == std::string::npos) end = text.size();
        if (end > at) out.push_back(qv::json_parse_or_null(text.substr(at, end - at)));
        at = end + 1;
    }
    return out;
}

void HostedStub::clear_log() { put(dir_ / "log.jsonl", ""); }

}  // namespace qvtest
