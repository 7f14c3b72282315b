#include "tests/link/support/peer_process.h"

#include <cstdlib>

#include "tests/link/support/peer_child.h"

namespace qvtest {

PeerProcess::PeerProcess(const std::vector<std::string>& args, const std::vector<std::string>& secrets) {
    qvplat::SpawnOptions o;
    o.argv = {std::string(QV_BIN_DIR) + "/quorvane-peer"};
    o.argv.insert(o.argv.end(), args.begin(), args.end());
    o.env_changes["QUORVANE_PEER_SECRETS"] = peer_secrets_env(secrets);
    o.in = qvplat::Stdio::pipe();
    o.out = qvplat::Stdio::pipe();
    if (qvplat::spawn(o, child_) != qvplat::Err::ok) return;
    // Read up to the first line feed: "listening <port>".
    char c;
    std::size_t got = 0;
    while (child_.out.wait_readable(10000) && child_.out.read(&c, 1, got) == qvplat::Err::ok && got == 1) {
        if (c == '\n') break;
        out_.push_back(c);
    }
    if (out_.rfind("listening ", 0) == 0) port_ = std::atoi(out_.c_str() + 10);
    out_.clear();
}

PeerProcess::~PeerProcess() {
    finish();
    if (child_.process.valid() && !child_.process.wait(5000)) child_.process.terminate(1);
}

std::string PeerProcess::finish() {
    if (!child_.in.valid()) return out_;
    child_.in.close();
    char buf[4096];
    std::size_t got = 0;
    while (child_.out.wait_readable(10000) && child_.out.read(buf, sizeof buf, got) == qvplat::Err::ok && got > 0)
        out_.append(buf, got);
    child_.process.wait(10000);
    return out_;
}

}  // namespace qvtest
