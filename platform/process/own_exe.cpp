/*
 * Resolves the /proc/self/exe link; readlink adds no terminator, so the path is built from the
 * returned length.
 */
#include "platform/process/own_exe.h"

#include <unistd.h>

namespace qvplat {

std::filesystem::path own_exe_path() {
    char buffer[4096];
    const ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof buffer);
    if (n <= 0 || n > 259) return {};
    return std::filesystem::path(std::string(buffer, static_cast<std::size_t>(n)));
}

}  // namespace qvplat
