#include "common/files/atomic_write.h"

#include <atomic>
#include <string>
#include <vector>

#include "common/files/file_names.h"
#include "platform/system/clock.h"
#include "platform/process/process.h"

namespace qv {
namespace fs = std::filesystem;
using qvplat::Err;

namespace {

// Writes, flushes and closes the open temporary file, then renames it over the
// target. Deletes the temporary file on failure.
bool finish(qvplat::File& tmp_file, const fs::path& tmp, const fs::path& target, std::string_view bytes,
            bool guarded) {
    bool ok = write_all(tmp_file, bytes) && tmp_file.flush() == Err::ok;
    tmp_file.close();
    if (ok && guarded) {
        qvplat::FileInfo info;
        Err e = qvplat::get_attributes(target, info);
        ok = (e == Err::ok && !info.reparse_point && !info.directory) || e == Err::file_not_found ||
             e == Err::path_not_found;
    }
    if (ok) {
        ok = qvplat::move_file(tmp, target, qvplat::move_flag::replace_existing | qvplat::move_flag::write_through) ==
             Err::ok;
    }
    if (!ok) qvplat::delete_file(tmp);
    return ok;
}

// Deletes the temporary files <name>.<pid>.tmp and <name>.<pid>.<...>.tmp
// beside the target that a writer killed mid-write left: those whose process
// no longer runs. The caller's own (own_pid) may be in use by its other
// threads and are left alone.
void remove_stale_tmps(const fs::path& target, std::uint32_t own_pid) {
    const std::string name = target.filename().string();
    std::vector<qvplat::DirEntry> entries;
    if (name.empty() || qvplat::list_directory(target.parent_path(), name + ".*.tmp", entries) != Err::ok) return;
    for (const qvplat::DirEntry& e : entries) {
        if (e.info.directory || e.info.reparse_point || e.name.size() <= name.size() + 5 ||
            e.name.compare(0, name.size() + 1, name + ".") != 0)
            continue;
        const std::string_view rest = std::string_view(e.name).substr(name.size() + 1);
        const std::size_t digits = rest.find_first_not_of("0123456789");
        if (digits == 0 || digits == std::string_view::npos || rest[digits] != '.' || digits > 10) continue;
        const std::uint64_t pid = std::stoull(std::string(rest.substr(0, digits)));
        if (pid == own_pid || pid > 0xFFFFFFFFu || qvplat::process_running(static_cast<std::uint32_t>(pid)))
            continue;
        (void)qvplat::delete_file(target.parent_path() / e.name);
    }
}

// The unique-name variant: <path>.<pid>.<tid>.<tick>.<n>.tmp, created new.
bool write_unique(const fs::path& path, std::string_view bytes, std::uint32_t pid, std::uint64_t tid,
                  std::uint64_t tick) {
    if (path.empty()) return false;
    remove_stale_tmps(path, pid);
    qvplat::OpenOptions o;
    o.access = qvplat::file_access::write;
    o.share = qvplat::file_share::none;
    o.disposition = qvplat::Disposition::create_new;
    const std::string stem = "." + std::to_string(pid) + "." + std::to_string(tid) + "." + std::to_string(tick) + ".";
    for (int n = 0; n < 4; ++n) {
        fs::path tmp = path_with_suffix(path, stem + std::to_string(n) + ".tmp");
        qvplat::File file;
        Err e = qvplat::open_file(tmp, o, file);
        if (e == Err::file_exists || e == Err::already_exists) continue;
        if (e != Err::ok) return false;
        return finish(file, tmp, path, bytes, false);
    }
    return false;
}

// The fixed-name variants: a leftover temporary file (or whatever else was
// left at its name, a link among them) is removed, never opened, and the
// temporary file is then made new, so nothing is written through a link.
// A writer still holding the name keeps it; this write then fails.
// The temporary file, made new and held unshared; a link at its name is
// never followed.
bool open_new_tmp(const fs::path& tmp, qvplat::File& file) {
    qvplat::OpenOptions o;
    o.access = qvplat::file_access::write;
    o.share = qvplat::file_share::none;
    o.disposition = qvplat::Disposition::create_new;
    o.flags = qvplat::open_flag::open_reparse_point;
    return qvplat::open_file(tmp, o, file) == Err::ok;
}

bool write_via(const fs::path& target, const fs::path& tmp, std::string_view bytes) {
    if (target.empty()) return false;
    (void)qvplat::delete_file(tmp);
    qvplat::File file;
    if (!open_new_tmp(tmp, file)) return false;
    return finish(file, tmp, target, bytes, false);
}

}  // namespace

bool write_all(qvplat::File& file, std::string_view bytes) {
    std::size_t written = 0;
    return file.write(bytes, written) == Err::ok && written == bytes.size();
}

bool atomic_write_tmp(const fs::path& path, std::string_view bytes) {
    return write_via(path, path_with_suffix(path, ".tmp"), bytes);
}

bool atomic_write(const fs::path& path, std::string_view bytes) {
    if (!path.empty()) remove_stale_tmps(path, qvplat::current_process_id());
    std::string suffix = "." + std::to_string(qvplat::current_process_id()) + ".tmp";
    return write_via(path, path_with_suffix(path, suffix), bytes);
}

bool atomic_write_unique(const fs::path& path, std::string_view text) {
    return detail::atomic_write_unique(path, text, qvplat::current_process_id(), detail::thread_number(),
                                       qvplat::tick_count_ms());
}

bool atomic_write_unique_bytes(const fs::path& path, std::string_view bytes) {
    return write_unique(path, bytes, qvplat::current_process_id(), detail::thread_number(), qvplat::tick_count_ms());
}

bool atomic_write_guarded(const fs::path& path, std::string_view bytes) {
    if (path.empty()) return false;
    const fs::path tmp = path_with_suffix(path, ".tmp");
    qvplat::FileInfo info;
    if (qvplat::get_attributes(tmp, info) == Err::ok && !info.reparse_point) qvplat::delete_file(tmp);
    qvplat::File file;
    if (!open_new_tmp(tmp, file)) return false;
    return finish(file, tmp, path, bytes, true);
}

namespace detail {

bool atomic_write_unique(const fs::path& path, std::string_view text, std::uint32_t pid, std::uint64_t tid,
                         std::uint64_t tick) {
    if (auto nul = text.find('\0'); nul != std::string_view::npos) text = text.substr(0, nul);
    return write_unique(path, text, pid, tid, tick);
}

std::uint64_t thread_number() {
    static std::atomic<std::uint64_t> next{1};
    thread_local const std::uint64_t mine = next.fetch_add(1, std::memory_order_relaxed);
    return mine;
}

}  // namespace detail

}  // namespace qv
