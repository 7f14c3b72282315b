#pragma once
// Small files read again only when they changed.
//
// A file's text is kept with its identity (volume, index, birth), size,
// last-write and change times, and handed out again while the name still
// shows exactly those. A file whose change time lies within `settle` of the
// moment it was read is never kept: a second write in the same tick of the
// file system's clock could leave every one of those values as they were.
// The change time cannot be set back by a program, so a file whose times
// were set to older values still counts as changed. A missing file's answer
// is kept too, for as long as the name stays missing.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <string>

#include "platform/files/files.h"

namespace qv {

class FileCache {
public:
    // `settle` in file-time units (100 ns); two seconds cover file systems
    // that stamp times in whole seconds or two.
    explicit FileCache(std::uint64_t settle = 20'000'000) : settle_(settle) {}

    // The text of `path`: kept, or what `read` gives (true: read, its text in
    // `out`). A failed read is not kept. False when `read` failed.
    bool read(const std::filesystem::path& path, const std::function<bool(std::string& out)>& read,
              std::string& out);

private:
    struct Entry {
        qvplat::FileInfo info;
        std::string text;
        bool missing = false;  // the answer for a name that did not exist
        bool ok = true;        // what `read` gave then
    };
    bool read_missing(const std::filesystem::path& path, const std::function<bool(std::string& out)>& read,
                      std::string& out);
    static constexpr std::size_t max_entries = 64;

    std::uint64_t settle_;
    std::shared_mutex mu_;  // polls from many threads look up at once
    std::map<std::filesystem::path, Entry> entries_;
};

// The process's cache of small settings files read on every state poll.
FileCache& small_file_cache();

}  // namespace qv
