#pragma once
// The Gaming PC's files of a diagnostic report: log tails, recent crash
// dumps, the last minutes of sender statistics and a masked copy of the
// settings. Each source is bounded before it is read and redacted when kept.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "diag/zip.h"

namespace qvdiag {

inline constexpr std::uint64_t log_tail_max = 2097152;
inline constexpr std::uint64_t dump_max = 5000000;
inline constexpr std::string_view stats_header = "unix_s,fps_sent,encode_ms,kbps,reconnecting,brb,drops,av_offset_ms\n";

// The sound the sender takes, as the settings snapshot shows it.
struct SoundChoice {
    bool desktop = false;
    std::string apps;
};

// The file's last `largest` bytes from a line start, after
// "(...earlier lines cut...)\n" when cut; "(no file)\n" when it cannot be read.
std::string read_log_tail(const std::filesystem::path& path, std::uint64_t largest);

// The last 2 MiB through the report line pass; empty for a missing file, a
// folder or a symbolic link.
std::string read_redacted_tail(const std::filesystem::path& path);

// One entry prefix + name per non-empty redacted tail, in the names' order.
void add_log_tails(std::vector<ReportEntry>& entries, const std::filesystem::path& folder, std::string_view prefix,
                   const std::vector<std::string>& names);

// The two newest usable crash dumps of the last 7 days; true when one was
// left out for its size.
bool add_crash_dumps(std::vector<ReportEntry>& entries, const std::filesystem::path& folder, std::string_view prefix);

// 1 to 96 bytes of A-Z a-z 0-9 - _ ., no ".." and no dot at either end.
bool is_report_file_name(std::string_view name);

// At least 32 bytes, "MDMP" first and a zero flags field (bytes 24 to 31).
bool is_usable_dump(std::string_view bytes);

// The statistics records of the last 15 minutes with a good CRC, oldest first.
std::string stats_csv_from_ring(const std::filesystem::path& path, std::string_view header);

// The settings snapshot: secrets masked, names redacted, other members dropped.
std::string report_settings_json(const std::filesystem::path& folder, const SoundChoice& sound);

}  // namespace qvdiag
