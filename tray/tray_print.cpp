/*
 * Writes the bytes exactly as given, so callers supply the newline, then flushes that stream.
 */
#include "tray/tray_print.h"

#include <cstdio>

namespace qv {

void tray_print(std::string_view line) {
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
}

void tray_print_err(std::string_view line) {
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
}

}  // namespace qv
