/*
 * Asks Linux's /proc about the running process, so neither function needs main's arguments.
 */
#include "tests/support/self.h"

#include <unistd.h>

#include <fstream>
#include <iterator>

namespace qvtest {

std::string self_exe() {
    char buf[4096];
    // readlink writes no terminator, so the string is built from the returned length.
    const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
}

std::vector<std::string> own_args() {
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    const std::string raw{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    std::vector<std::string> args;
    std::size_t start = 0;
    // A NUL ends each argument, so an empty argument is kept as an empty string.
    for (std::size_t i = 0; i < raw.size(); ++i) {
        if (raw[i] == '\0') {
            args.push_back(raw.substr(start, i - start));
            start = i + 1;
        }
    }
    return args;
}

}  // namespace qvtest
