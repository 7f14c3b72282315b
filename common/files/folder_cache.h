#pragma once
// Folder listings taken again only when the folder changed.
//
// The names a listing found are kept with the folder's identity and its
// last-write and change times, which every entry made, removed or renamed in
// it moves. Each kept name's own times and size are read afresh on every
// call: a file rewritten in place (a marker touched again) changes nothing of
// the folder. A folder whose times lie within `settle` of the moment it was
// listed is never kept, as in FileCache (common/files/file_cache.h).
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/files/file_names.h"
#include "platform/files/files.h"

namespace qv {

class FolderCache {
public:
    explicit FolderCache(std::uint64_t settle = 20'000'000) : settle_(settle) {}

    // What list_files(folder, pattern) gives, newest first.
    std::vector<FileListEntry> list(const std::filesystem::path& folder, std::string_view pattern);

private:
    struct Entry {
        qvplat::FileInfo info;  // the folder's, when it was listed
        std::vector<std::string> names;
    };
    // The kept names' entries; false when one of them cannot be read (then
    // the folder is listed again).
    static bool entries_of(const std::filesystem::path& folder, const std::vector<std::string>& names,
                           std::vector<FileListEntry>& out);
    static constexpr std::size_t max_entries = 16;

    std::uint64_t settle_;
    std::mutex mu_;
    std::map<std::pair<std::filesystem::path, std::string>, Entry> entries_;
};

// The process's cache of folders listed on every state poll.
FolderCache& polled_folder_cache();

}  // namespace qv
