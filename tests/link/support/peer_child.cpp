/*
 * Runs the peer program with piped input and output and turns its output into lines. The
 * constructor blocks until the port is announced, and finish() closes the input, which makes the
 * child print its summary and end. Both go through read_line(), which records each line in lines_,
 * so wait_line() can look back at lines it passed over earlier.
 */
#include "tests/link/support/peer_child.h"

#include <chrono>

namespace qvtest {

std::optional<std::string> peer_secrets_env(const std::vector<std::string>& secrets) {
    if (secrets.empty()) return std::nullopt;
    std::string joined;
    for (const auto& s : secrets) joined += (joined.empty() ? "" : ",") + s;
    return joined;
}

PeerChild::PeerChild(const std::vector<std::string>& args, const std::vector<std::string>& secrets) {
    qvplat::SpawnOptions o;
    o.argv.push_back(std::string(QV_BIN_DIR) + "/quorvane-peer");
    o.argv.insert(o.argv.end(), args.begin(), args.end());
    o.env_changes["QUORVANE_PEER_SECRETS"] = peer_secrets_env(secrets);
    o.in = qvplat::Stdio::pipe();
    o.out = qvplat::Stdio::pipe();
    o.err = qvplat::Stdio::inherit();
    if (qvplat::spawn(o, child_) != qvplat::Err::ok) return;
    std::string p = wait_line("listening ", 10000);
    // Without an announced port, port_ stays 0 and started() reports false.
    if (!p.empty()) port_ = std::stoi(p);
}

PeerChild::~PeerChild() {
    // An orderly end comes first; terminate is the last resort for a child that outlives both
    // waits.
    if (!finished_) finish(5000);
    if (child_.process.valid() && !child_.process.wait(2000)) child_.process.terminate(1);
}

bool PeerChild::read_line(std::string& line, int timeout_ms) {
    // One deadline covers the whole call, so output trickling in without a newline cannot extend
    // it.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        const std::size_t lf = buf_.find('\n');
        if (lf != std::string::npos) {
            line = buf_.substr(0, lf);
            // The rest stays for the next call: from "ab\ncd" the line is "ab" and "cd" waits in
            // buf_ for its newline.
            buf_.erase(0, lf + 1);
            lines_.push_back(line);
            return true;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0 || !child_.out.valid() || !child_.out.wait_readable(static_cast<int>(left.count())))
            return false;
        char tmp[1024];
        std::size_t got = 0;
        if (child_.out.read(tmp, sizeof tmp, got) != qvplat::Err::ok || got == 0) return false;
        buf_.append(tmp, got);
    }
}

std::string PeerChild::wait_line(const std::string& prefix, int timeout_ms) {
    for (std::size_t i = 0;; ++i) {
        if (i == lines_.size()) {
            std::string line;
            if (!read_line(line, timeout_ms)) return {};
        }
        // taken_ runs parallel to lines_ and must grow with it before index i is used.
        if (taken_.size() < lines_.size()) taken_.resize(lines_.size(), false);
        if (!taken_[i] && lines_[i].rfind(prefix, 0) == 0) {
            taken_[i] = true;
            return lines_[i].substr(prefix.size());
        }
    }
}

std::vector<std::string> PeerChild::finish(int timeout_ms) {
    finished_ = true;
    const std::size_t from = lines_.size();
    // The child serves until its input closes, so closing must come before reading to the end of
    // its output.
    child_.in.close();
    std::string line;
    while (read_line(line, timeout_ms)) {
    }
    child_.process.wait(timeout_ms);
    return std::vector<std::string>(lines_.begin() + static_cast<std::ptrdiff_t>(from), lines_.end());
}

}  // namespace qvtest
