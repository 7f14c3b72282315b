#pragma once
// File times, identities, listings and moving a file out of the way.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "platform/files/files.h"

namespace qv {

// The path with text appended to its last component ("a/b.bin" + ".tmp").
std::filesystem::path path_with_suffix(const std::filesystem::path& path, std::string_view suffix);

// Which file a name referred to when it was written (volume and file index;
// the generation tells a later file that reuses an index from the old one).
struct FileIdentity {
    std::uint64_t volume = 0;
    std::uint64_t index = 0;
    std::uint64_t generation = 0;
    bool valid = false;
};

// The identity of an open file; not valid when it cannot be read.
FileIdentity file_identity(const qvplat::File& file);

// The last-write time of an open file in 100 ns units since 1601 (63 bits,
// the top bit cleared); -1 on failure.
std::int64_t file_write_time(const qvplat::File& file);

// Renews the last-write time of `path` only while it is still the file of
// `identity`. The new time is now, or `time` + 1 when the clock has not moved
// past `time`, so successive touches always increase; it is stored in `time`.
// False (nothing touched) for an invalid identity, another file or a failure.
bool touch_file_if_same(const std::filesystem::path& path, std::int64_t& time, const FileIdentity& identity);

struct FileListEntry {
    std::string name;          // the file name (UTF-8)
    std::int64_t write_time;   // 100 ns units since 1601
    std::uint64_t size;
    bool operator==(const FileListEntry&) const = default;
};

// The regular files of `folder` matching `pattern` (Windows wildcards; folders
// and reparse points skipped), newest first; equal times by name in UTF-16
// code-unit order, a prefix before the longer name. Empty for an empty folder
// argument, a folder that cannot be listed, or no match.
std::vector<FileListEntry> list_files(const std::filesystem::path& folder, std::string_view pattern);

// Moves `path` aside to <path>.<tag>-<YYYYMMDD>T<HHMMSS>Z-<n> (UTC, n from 0),
// never replacing a file: n is raised while the name exists, at most 8
// attempts. On success the new name is stored and the answer is true.
bool rename_aside(const std::filesystem::path& path, std::string_view tag, std::filesystem::path& new_name);

}  // namespace qv
