#pragma once
// Stored-only ZIP archives built in memory: an exact size function, a writer,
// and a strict reader that accepts only what the writer itself would make
// (with the fixed 1980-01-01 00:00 stamp the report archives use).
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace qvdiag {

// One file of an archive; the name is UTF-8 with '/' between folders.
struct ReportEntry {
    std::string name;
    std::string data;
};

// DOS date and time of 1980-01-01 00:00:00.
inline constexpr std::uint16_t zip_fixed_date = 33;
inline constexpr std::uint16_t zip_fixed_time = 0;

// The exact length of what zip_write makes for the list.
std::uint64_t zip_size(const std::vector<ReportEntry>& entries);

// The archive; empty when the list has more than 65 535 entries, an empty or
// over-long (> 65 535 bytes) name, or a total above 0xFFFFFFFF bytes.
std::string zip_write(const std::vector<ReportEntry>& entries, std::uint16_t dos_date, std::uint16_t dos_time);

// Walks the local entries and accepts the archive only when zip_write with
// the fixed stamp rebuilds it byte for byte; false (and `out` empty) otherwise.
bool zip_read_stored(std::string_view bytes, std::size_t max_entries, std::vector<ReportEntry>& out);

}  // namespace qvdiag
