// Drives the waiting-screen picture's header probe and decoder with
// arbitrary bytes: nothing may crash, a decoded picture has the size it
// claims, and a refused one leaves nothing behind.
#include <cstddef>
#include <cstdint>

#include "remote/picture/picture_coding.h"
#include "remote/picture/picture_import.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    int kind = -1;
    std::uint32_t w = 0, h = 0;
    (void)qvremote::probe_picture_size(data, size, kind, w, h);
    qvremote::BgraImage img;
    std::uint32_t dw = 0, dh = 0;
    // Small limits keep each run short; the limits themselves are under test too.
    if (qvremote::wic_decode_picture(data, size, 256, 256, true, 43, 32, 22, img, &dw, &dh, 65536)) {
        if (img.width != static_cast<std::int32_t>(dw) || img.height != static_cast<std::int32_t>(dh) || dw > 256 ||
            dh > 256 || img.pixels.size() != static_cast<std::size_t>(dw) * dh * 4)
            __builtin_trap();
        for (std::size_t i = 3; i < img.pixels.size(); i += 4)
            if (img.pixels[i] != 255) __builtin_trap();
    } else if (!img.pixels.empty()) {
        __builtin_trap();
    }
    return 0;
}
