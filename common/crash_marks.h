#pragma once
// Crash dumps that no orderly exit followed: the data folder's
// "crash-*.dmp" files against the "clean-exit-<kind>" markers.
#include <cstdint>
#include <filesystem>
#include <string_view>

namespace qv {

// The write time (file time) of the newest dump matching `pattern` when no
// "clean-exit-<kind>" marker is as new or newer; 0 otherwise, or when the
// folder cannot be listed.
std::int64_t newest_unclean_crash(const std::filesystem::path& folder, std::string_view kind, std::string_view pattern);

// The newest unclean sender dump under either of its names; 0 when none.
std::int64_t newest_sender_crash(const std::filesystem::path& folder);

}  // namespace qv
