/*
 * Compares the newest dump with the newest clean-exit marker of the same kind, relying on
 * list_files to put the newest first.
 */
#include "common/crash_marks.h"

#include <algorithm>
#include <string>

#include "common/file_names.h"

namespace qv {

std::int64_t newest_unclean_crash(const std::filesystem::path& folder, std::string_view kind, std::string_view pattern) {
    const auto markers = list_files(folder, "clean-exit-" + std::string(kind));
    const auto dumps = list_files(folder, pattern);
    if (dumps.empty()) return 0;
    const std::int64_t newest = dumps.front().write_time;  // newest first
    if (!markers.empty() && markers.front().write_time >= newest) return 0;
    return newest;
}

std::int64_t newest_sender_crash(const std::filesystem::path& folder) {
    // Both dump names are held against the same sender markers; a 0 for one name leaves the
    // other's time as the result.
    return std::max(newest_unclean_crash(folder, "sender", "crash-qv_sender.exe-*.dmp"),
                    newest_unclean_crash(folder, "sender", "crash-sender-*.dmp"));
}

}  // namespace qv
