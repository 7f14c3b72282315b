/*
 * Answers a read from memory when the file's attributes match the kept ones, and otherwise calls
 * the caller's reader and decides whether its text may be kept. A missing name goes to
 * read_missing, which keeps its answer in the same map under the same lock. The lock is not held
 * while the reader runs, so two threads may read one file at once.
 */
#include "common/files/file_cache.h"

namespace qv {
namespace {

bool same_file(const qvplat::FileInfo& a, const qvplat::FileInfo& b) {
    return a.id == b.id && a.size == b.size && a.write_time == b.write_time && a.change_time == b.change_time;
}

// Whether a missing file's folder exists makes no difference here.
constexpr qvplat::Missing as_one = qvplat::Missing::as_one;

bool not_found(qvplat::Err e) { return e == qvplat::Err::file_not_found || e == qvplat::Err::path_not_found; }

}  // namespace

bool FileCache::read(const std::filesystem::path& path, const std::function<bool(std::string& out)>& read,
                     std::string& out) {
    qvplat::FileInfo before;
    const qvplat::Err seen = qvplat::get_attributes(path, before, as_one);
    if (not_found(seen)) return read_missing(path, read, out);
    // A link's own times say nothing of its target: links are read every time.
    const bool stable = seen == qvplat::Err::ok && !before.directory && !before.reparse_point;
    if (stable) {
        std::shared_lock lock(mu_);
        if (const auto it = entries_.find(path);
            it != entries_.end() && !it->second.missing && same_file(it->second.info, before)) {
            out = it->second.text;
            return true;
        }
    }
    const std::uint64_t now = qvplat::file_system_time_now();
    const bool ok = read(out);
    qvplat::FileInfo after;
    // Kept only when the attributes are the same on both sides of the read, so the text belongs to
    // the state stored with it. With the default settle of 20,000,000 (two seconds), a file
    // changed one second ago is read again at each call until it has aged.
    const bool keep = ok && stable && before.change_time + settle_ < now && before.write_time + settle_ < now &&
                      qvplat::get_attributes(path, after, as_one) == qvplat::Err::ok && same_file(before, after);
    std::lock_guard lock(mu_);
    if (!keep) {
        // Any older entry for the path goes too, so the next call reads afresh.
        entries_.erase(path);
        return ok;
    }
    // A full map is emptied whole, so no order of use has to be tracked; the price is one more
    // read for each dropped file.
    if (entries_.size() >= max_entries) entries_.clear();
    entries_[path] = Entry{before, out};
    return ok;
}

bool FileCache::read_missing(const std::filesystem::path& path, const std::function<bool(std::string& out)>& read,
                             std::string& out) {
    {
        std::shared_lock lock(mu_);
        if (const auto it = entries_.find(path); it != entries_.end() && it->second.missing) {
            out = it->second.text;
            // The kept result is repeated as it was: a reader that failed for the missing name
            // fails again without being called.
            return it->second.ok;
        }
    }
    const bool ok = read(out);
    // Kept only when the name was missing before and after the read: what
    // `read` said was about no file.
    qvplat::FileInfo after;
    const bool keep = not_found(qvplat::get_attributes(path, after, as_one));
    std::lock_guard lock(mu_);
    if (!keep) {
        entries_.erase(path);
        return ok;
    }
    if (entries_.size() >= max_entries) entries_.clear();
    Entry e;
    e.text = out;
    e.missing = true;
    e.ok = ok;
    entries_[path] = std::move(e);
    return ok;
}

FileCache& small_file_cache() {
    static FileCache cache;
    return cache;
}

}  // namespace qv
