// Drives the readers of the Streaming PC's pairing messages (p2.pub, p2.r,
// p2.done) with arbitrary lines and checks what they promise of an accepted one.
#include <cstddef>
#include <cstdint>
#include <string>

#include "link/pair_client.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string line(reinterpret_cast<const char*>(data), size);
    std::uint8_t pub[64], proof[32], fin[32];
    (void)qvlink::read_p2_pub(line, pub);
    for (int r = 1; r <= 6; ++r) (void)qvlink::read_p2_r(line, r, proof);
    std::string name;
    int port = 0;
    bool bad = false;
    if (qvlink::read_p2_done(line, name, port, fin, bad)) {
        if (port < 1 || port > 65535 || bad) __builtin_trap();
        if (name.empty() || name.size() > 63) __builtin_trap();
        for (char c : name)
            if (static_cast<unsigned char>(c) < 0x20 || c == '"' || c == '\\') __builtin_trap();
    }
    return 0;
}
