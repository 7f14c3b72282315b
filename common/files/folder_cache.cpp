/*
 * Lists a folder through a small map from folder and pattern to the names found last time. A call
 * first reads the folder's attributes; if they match the kept ones, only the named files are
 * looked up again, otherwise list_files runs and its names may be kept. The mutex covers the map
 * alone, so file system calls run outside it and two threads may list the same folder at once.
 */
#include "common/files/folder_cache.h"

#include <algorithm>

namespace qv {
namespace {

// Clears the top bit, so the unsigned time stays non-negative once cast to the signed write_time.
constexpr std::uint64_t time_mask = 0x7FFFFFFFFFFFFFFFULL;

// The id catches a folder that was deleted and made again under the same path.
bool same_folder(const qvplat::FileInfo& a, const qvplat::FileInfo& b) {
    return a.id == b.id && a.write_time == b.write_time && a.change_time == b.change_time;
}

}  // namespace

bool FolderCache::entries_of(const std::filesystem::path& folder, const std::vector<std::string>& names,
                             std::vector<FileListEntry>& out) {
    out.clear();
    for (const std::string& name : names) {
        qvplat::FileInfo info;
        // A name that has vanished or turned into a folder or link makes the whole kept list
        // useless. `out` may be partly filled then; list overwrites it.
        if (qvplat::get_attributes(folder / name, info) != qvplat::Err::ok || info.directory || info.reparse_point)
            return false;
        out.push_back(FileListEntry{name, static_cast<std::int64_t>(info.write_time & time_mask), info.size});
    }
    // Newest first, as list_files gives them; equal times keep the listing's order.
    std::stable_sort(out.begin(), out.end(),
                     [](const FileListEntry& a, const FileListEntry& b) { return a.write_time > b.write_time; });
    return true;
}

std::vector<FileListEntry> FolderCache::list(const std::filesystem::path& folder, std::string_view pattern) {
    qvplat::FileInfo before;
    if (folder.empty() || qvplat::get_attributes(folder, before) != qvplat::Err::ok || !before.directory ||
        before.reparse_point)
        return list_files(folder, pattern);
    const auto key = std::make_pair(folder, std::string(pattern));
    std::vector<FileListEntry> out;
    bool kept = false;
    std::vector<std::string> names;
    {
        std::lock_guard lock(mu_);
        if (const auto it = entries_.find(key); it != entries_.end() && same_folder(it->second.info, before)) {
            kept = true;
            // Copied, because another thread may erase or clear the entry once the lock is gone.
            names = it->second.names;
        }
    }
    if (kept && entries_of(folder, names, out)) return out;

    const std::uint64_t now = qvplat::file_system_time_now();
    out = list_files(folder, pattern);
    qvplat::FileInfo after;
    // With a settle of 20'000'000 and a folder changed at 100'000'000, the names are kept only
    // when `now` is above 120'000'000. The second look at the folder catches a change made while
    // it was being listed.
    const bool keep = before.change_time + settle_ < now && before.write_time + settle_ < now &&
                      qvplat::get_attributes(folder, after) == qvplat::Err::ok && same_folder(before, after);
    std::lock_guard lock(mu_);
    if (!keep) {
        entries_.erase(key);
        return out;
    }
    // Bounds the map by dropping everything at 16 entries, which costs each dropped folder one
    // fresh listing.
    if (entries_.size() >= max_entries) entries_.clear();
    Entry e{before, {}};
    for (const FileListEntry& f : out) e.names.push_back(f.name);
    entries_[key] = std::move(e);
    return out;
}

FolderCache& polled_folder_cache() {
    static FolderCache cache;
    return cache;
}

}  // namespace qv
