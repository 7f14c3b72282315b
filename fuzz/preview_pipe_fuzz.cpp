// Drives the preview pipe reader with arbitrary bytes: fed whole and fed in
// pieces whose sizes the input's first byte picks, it must take the same
// messages and break at the same place, and every message it takes must be
// one the format allows.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "capture/preview/pipe_format.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::size_t step = data[0] % 17 + 1;
    ++data;
    --size;
    qvcap::PreviewPipeParser whole, pieces;
    std::vector<qvcap::PreviewMessage> a, b;
    whole.feed(data, size, a);
    for (std::size_t at = 0; at < size; at += step) pieces.feed(data + at, std::min(step, size - at), b);
    if (a.size() != b.size() || whole.broken() != pieces.broken()) __builtin_trap();
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (a[i].type != b[i].type || a[i].slot != b[i].slot || a[i].payload != b[i].payload) __builtin_trap();
        const auto& m = a[i];
        const bool ok = (m.type == 1 && m.slot >= 1 && m.slot <= 9 && m.payload.size() >= 4) ||
                        (m.type == 2 && m.slot == 10 && m.payload.size() == 8) ||
                        (m.type == 3 && m.slot <= 10 && m.payload.size() <= 32);
        if (!ok) __builtin_trap();
    }
    return 0;
}
