/*
 * Gathers a pipe's output in pieces of up to 4096 bytes; text read before an error is kept.
 */
#include "tests/support/pipe_text.h"

namespace qvtest {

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

}  // namespace qvtest
