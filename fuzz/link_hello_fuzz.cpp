// Fuzz target: a hello line as the Streaming PC would send it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "link/handshake.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view line(reinterpret_cast<const char*>(data), size);
    qvlink::Hello h;
    if (qvlink::read_hello(line, h)) {
        // A valid offer always comes with both members and a decoded key.
        if (h.offer.valid && !h.offer.offered) std::abort();
    }
    return 0;
}
