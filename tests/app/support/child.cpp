#include "tests/app/support/child.h"

#include <random>
#include <thread>

#include "platform/process.h"

namespace qvtest {
namespace {

std::string read_all(qvplat::PipeEnd& pipe) {
    std::string text;
    char buf[4096];
    for (;;) {
        std::size_t got = 0;
        if (pipe.read(buf, sizeof buf, got) != qvplat::Err::ok || got == 0) break;
        text.append(buf, got);
    }
    return text;
}

}  // namespace

Sandbox::Sandbox() {
    std::random_device rd;
    root_ = std::filesystem::temp_directory_path() / ("qv-app-test-" + std::to_string(rd()) + std::to_string(rd()));
    std::filesystem::create_directories(root_ / "local");
    std::filesystem::create_directories(root_ / "home");
    std::filesystem::create_directories(root_ / "sim");
}

Sandbox::~Sandbox() {
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
}

std::map<std::string, std::optional<std::string>> Sandbox::env() const {
    return {
        {"LOCALAPPDATA", (root_ / "local").string()},
        {"HOME", (root_ / "home").string()},
        {"QUORVANE_SIM", (root_ / "sim").string()},
        {"QV_FAKE_NOW_UNIX_MS", std::nullopt},
        {"QV_FAULTS", std::nullopt},
        {"QV_PROBE", std::nullopt},
    };
}

std::string bin(const std::string& name) { return std::string(QV_BIN_DIR) + "/" + name; }

ChildResult run_child(const Sandbox& box, const std::vector<std::string>& argv,
                      const std::map<std::string, std::optional<std::string>>& extra, int timeout_ms) {
    qvplat::SpawnOptions opts;
    opts.argv = argv;
    opts.working_dir = box.root();
    opts.env_changes = box.env();
    for (const auto& [k, v] : extra) opts.env_changes[k] = v;
    opts.out = qvplat::Stdio::pipe();
    opts.err = qvplat::Stdio::pipe();
    qvplat::Spawned child;
    ChildResult result;
    if (qvplat::spawn(opts, child) != qvplat::Err::ok) {
        result.err = "spawn failed";
        result.exit_code = 0xFFFFFFFFu;
        return result;
    }
    std::thread err_reader([&] { result.err = read_all(child.err); });
    std::thread out_reader([&] { result.out = read_all(child.out); });
    result.finished = child.process.wait(timeout_ms);
    if (!result.finished) child.process.terminate(1);
    child.process.wait(-1);
    out_reader.join();
    err_reader.join();
    result.exit_code = child.process.exit_code();
    return result;
}

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        const auto nl = text.find('\n', start);
        if (nl == std::string::npos) {
            lines.push_back(text.substr(start));
            break;
        }
        lines.push_back(text.substr(start, nl - start));
        start = nl + 1;
    }
    return lines;
}

}  // namespace qvtest
