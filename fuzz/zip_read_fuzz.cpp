// Drives the strict ZIP reader with arbitrary bytes: whatever it accepts must
// write back to exactly the input.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "diag/zip.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view bytes(reinterpret_cast<const char*>(data), size);
    std::vector<qvdiag::ReportEntry> entries;
    if (qvdiag::zip_read_stored(bytes, 16, entries)) {
        if (entries.size() > 16) __builtin_trap();
        if (qvdiag::zip_write(entries, qvdiag::zip_fixed_date, qvdiag::zip_fixed_time) != bytes) __builtin_trap();
    } else if (!entries.empty()) {
        __builtin_trap();
    }
    return 0;
}
