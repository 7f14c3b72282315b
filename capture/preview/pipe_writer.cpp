/*
 * Turns one message into header and payload bytes on the descriptor, writing on until each part is
 * out whole. A failure is remembered, because after a half-sent frame the reader could not tell
 * where the next header begins.
 */
#include "capture/preview/pipe_writer.h"

#include <unistd.h>

#include <cerrno>

#include "capture/preview/pipe_format.h"

namespace qvcap {

bool PreviewPipeWriter::write_all(const void* data, std::size_t length) {
    const auto* p = static_cast<const std::uint8_t*>(data);
    while (length > 0) {
        const ssize_t n = ::write(fd_, p, length);
        // An interrupted write took no bytes, so the same ones are tried again.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            failed_.store(true);
            return false;
        }
        p += n;
        length -= static_cast<std::size_t>(n);
    }
    return true;
}

void PreviewPipeWriter::write(std::uint8_t type, std::uint8_t slot, const void* payload, std::size_t length) {
    if (failed_.load() || length > preview_max_payload) return;
    const auto header = preview_frame_header(type, slot, static_cast<std::uint32_t>(length));
    std::lock_guard lock(mu_);
    if (!write_all(header.data(), header.size())) return;
    if (length > 0) (void)write_all(payload, length);
}

}  // namespace qvcap
