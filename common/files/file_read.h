#pragma once
// Whole-file and head reads with size caps.
//
// Each reader opens the file, reads what it needs with a single read call and
// closes it again; none follows more than the caller asked for or raises an
// error. Sharing is named per reader: "all" lets writers, renames and deletes
// of other holders go on meanwhile.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace qv {

// One read of at most 79 bytes of <data folder>/<name> (sharing all); empty
// when the file is missing or unreadable. For one-line marker and request files.
std::string read_data_file_small(std::string_view name);

// Reads a whole file of 0 to `max` bytes (sharing read).
//  1: read (an empty file is a success);
//  0: the file or a folder on its path is missing (answered at once);
// -1: anything else, after one retry 200 ms later; `out` is then empty.
int read_file_retry(const std::filesystem::path& path, std::string& out, std::uint64_t max);

// Reads a whole file of 1 to `max` bytes (sharing all) in one read. False, with
// `out` emptied, for anything else.
bool read_file_max(const std::filesystem::path& path, std::uint64_t max, std::string& out);

// The whole file when it is not a reparse point (symbolic link), fits in 32
// bits and holds at most `max` bytes (sharing all); else an empty text.
std::string read_file_noreparse(const std::filesystem::path& path, std::uint64_t max);

// One read of at most the first 256 bytes (sharing read); empty when the file
// cannot be opened or read.
std::string read_file_head(const std::filesystem::path& path);

}  // namespace qv
