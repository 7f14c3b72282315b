/*
 * Wraps write and read on a raw descriptor so that an interrupting signal is not seen as a
 * failure.
 */
#include "platform/files/fd_io.h"

#include <unistd.h>

#include <cerrno>

namespace qvplat {

bool write_all_fd(int fd, const void* data, std::size_t size) {
    const auto* p = static_cast<const unsigned char*>(data);
    while (size > 0) {
        const ssize_t n = ::write(fd, p, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        // A write may take part of the data: 6 of 10 bytes leaves 4 for the next turn.
        p += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

Err read_fd(int fd, void* buffer, std::size_t size, std::size_t& got) {
    got = 0;
    for (;;) {
        const ssize_t n = ::read(fd, buffer, size);
        if (n >= 0) {
            got = static_cast<std::size_t>(n);
            return Err::ok;
        }
        if (errno != EINTR) return err_from_errno(errno);
    }
}

}  // namespace qvplat
