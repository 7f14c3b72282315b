/*
 * Fills a buffer with getrandom and clears all of it on failure, so no partial randomness stays
 * behind.
 */
#include "platform/keys/random.h"

#include "platform/fault.h"

#include <sys/random.h>

#include <cerrno>
#include <cstring>

namespace qvplat {

bool random_bytes(void* out, std::size_t n) {
    if (fault::hit("random.bytes")) {
        std::memset(out, 0, n);
        return false;
    }
    auto* p = static_cast<unsigned char*>(out);
    std::size_t done = 0;
    while (done < n) {
        const ssize_t got = getrandom(p + done, n - done, 0);
        if (got < 0) {
            if (errno == EINTR) continue;
            std::memset(out, 0, n);
            return false;
        }
        // getrandom may return fewer bytes than asked; the next turn continues behind them.
        done += static_cast<std::size_t>(got);
    }
    return true;
}

}  // namespace qvplat
