#pragma once
// Crash dumps that no orderly exit followed: the data folder's
// "crash-*.dmp" files against the "clean-exit-<kind>" markers.
#include <cstdint>
#include <filesystem>
#include <string_view>
#include <vector>

#include "common/files/file_names.h"

namespace qv {

// One listing of a folder's dumps and markers, asked for several kinds and
// patterns (the state document asks five times per request).
class CrashMarks {
public:
    explicit CrashMarks(const std::filesystem::path& folder);
    // As newest_unclean_crash below, for a `pattern` that starts with "crash-".
    std::int64_t newest_unclean(std::string_view kind, std::string_view pattern) const;
    // As newest_sender_crash below.
    std::int64_t newest_sender() const;

private:
    std::vector<FileListEntry> dumps_;    // "crash-*", newest first
    std::vector<FileListEntry> markers_;  // "clean-exit-*", newest first
};

// The write time (file time) of the newest dump matching `pattern` when no
// "clean-exit-<kind>" marker is as new or newer; 0 otherwise, or when the
// folder cannot be listed.
std::int64_t newest_unclean_crash(const std::filesystem::path& folder, std::string_view kind, std::string_view pattern);

// The newest unclean sender dump under either of its names; 0 when none.
std::int64_t newest_sender_crash(const std::filesystem::path& folder);

}  // namespace qv
