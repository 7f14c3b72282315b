#pragma once
// Internal to the processes service: how a 32-bit exit code travels through
// an 8-bit exit status and a side file.
#include <cstdint>

namespace qvplat {

// The exit status a process ends with for `code`: its low byte, or 255 when
// that byte is zero but the code is not (so a failure never reads as success).
constexpr int exit_status_for_code(std::uint32_t code) {
    const int low = static_cast<int>(code & 0xFF);
    return (low == 0 && code != 0) ? 255 : low;
}

}  // namespace qvplat
