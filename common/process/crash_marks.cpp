#include "common/process/crash_marks.h"

#include <algorithm>
#include <string>

#include "common/files/folder_cache.h"
#include "platform/files/files.h"

namespace qv {
namespace {

// The write time of the newest entry whose name matches `pattern`; -1 none.
std::int64_t newest_match(const std::vector<FileListEntry>& newest_first, std::string_view pattern) {
    for (const FileListEntry& e : newest_first)
        if (qvplat::wildcard_match(pattern, e.name)) return e.write_time;
    return -1;
}

}  // namespace

CrashMarks::CrashMarks(const std::filesystem::path& folder) {
    // One listing for both: every dump and marker name starts with "c". The
    // state poll asks every time; the folder is listed again only when it changed.
    for (FileListEntry& e : polled_folder_cache().list(folder, "c*")) {
        if (qvplat::wildcard_match("crash-*", e.name))
            dumps_.push_back(std::move(e));
        else if (qvplat::wildcard_match("clean-exit-*", e.name))
            markers_.push_back(std::move(e));
    }
}

std::int64_t CrashMarks::newest_unclean(std::string_view kind, std::string_view pattern) const {
    const std::int64_t newest = newest_match(dumps_, pattern);
    if (newest < 0) return 0;
    const std::int64_t marker = newest_match(markers_, "clean-exit-" + std::string(kind));
    if (marker >= 0 && marker >= newest) return 0;
    return newest;
}

std::int64_t CrashMarks::newest_sender() const {
    return std::max(newest_unclean("sender", "crash-qv_sender.exe-*.dmp"), newest_unclean("sender", "crash-sender-*.dmp"));
}

std::int64_t newest_unclean_crash(const std::filesystem::path& folder, std::string_view kind, std::string_view pattern) {
    const auto markers = list_files(folder, "clean-exit-" + std::string(kind));
    const auto dumps = list_files(folder, pattern);
    if (dumps.empty()) return 0;
    const std::int64_t newest = dumps.front().write_time;  // newest first
    if (!markers.empty() && markers.front().write_time >= newest) return 0;
    return newest;
}

std::int64_t newest_sender_crash(const std::filesystem::path& folder) { return CrashMarks(folder).newest_sender(); }

}  // namespace qv
