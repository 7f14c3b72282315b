// Drives the strict ZIP reader with arbitrary bytes and checks what a reader
// of received archives must guarantee: an accepted list stays within the
// entry limit and within the input's bytes, each entry is the name and data
// its local header points at, unchanged, the limit counts entries exactly,
// and a refusal hands out nothing at all.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "diag/zip.h"

namespace {

constexpr std::size_t max_entries = 16;
constexpr std::size_t local_header = 30;

std::uint32_t le(std::string_view b, std::size_t at, int width) {
    std::uint32_t v = 0;
    for (int i = width - 1; i >= 0; --i) v = v << 8 | static_cast<unsigned char>(b[at + static_cast<std::size_t>(i)]);
    return v;
}

// Each entry is read from the local header at its place, in order.
bool entries_as_given(std::string_view bytes, const std::vector<qvdiag::ReportEntry>& entries) {
    std::size_t at = 0, total = 0;
    for (const qvdiag::ReportEntry& e : entries) {
        if (e.name.empty() || at + local_header > bytes.size() || bytes.substr(at, 4) != "PK\x03\x04") return false;
        const std::size_t name_len = le(bytes, at + 26, 2), data_len = le(bytes, at + 18, 4);
        if (name_len != e.name.size() || data_len != e.data.size()) return false;
        if (bytes.substr(at + local_header, name_len) != e.name ||
            bytes.substr(at + local_header + name_len, data_len) != e.data)
            return false;
        at += local_header + name_len + data_len;
        total += e.name.size() + e.data.size();
    }
    return total <= bytes.size();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    std::vector<qvdiag::ReportEntry> entries = {{"left", "over"}};
    if (!qvdiag::zip_read_stored(bytes, max_entries, entries)) {
        if (!entries.empty()) __builtin_trap();
        return 0;
    }
    if (entries.size() > max_entries || !entries_as_given(bytes, entries)) __builtin_trap();
    // The limit counts entries: this many is enough, one fewer refuses the archive whole.
    std::vector<qvdiag::ReportEntry> again;
    if (!qvdiag::zip_read_stored(bytes, entries.size(), again) || again.size() != entries.size()) __builtin_trap();
    if (!entries.empty()) {
        again = {{"left", "over"}};
        if (qvdiag::zip_read_stored(bytes, entries.size() - 1, again) || !again.empty()) __builtin_trap();
    }
    return 0;
}
