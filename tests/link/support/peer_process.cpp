/*
 * Joins the child's closing lines once and keeps the text, so repeated finish() calls agree.
 */
#include "tests/link/support/peer_process.h"

namespace qvtest {

std::string PeerProcess::finish() {
    if (finished_) return out_;
    finished_ = true;
    for (const std::string& line : child_.finish()) out_ += line + "\n";
    return out_;
}

}  // namespace qvtest
