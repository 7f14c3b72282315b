/*
 * Writes the few logs that go directly to files, opening the file anew for each append. Both
 * writers open first, measure the open file and, if it is too big, close it, rename it and open a
 * fresh one under the old name. A failed rename leaves the old file in place, and the second open
 * then simply appends to it.
 */
#include "common/logs.h"

#include <cstdio>
#include <mutex>
#include <string>

#include "common/files/atomic_write.h"
#include "common/files/data_folder.h"
#include "common/files/file_names.h"
#include "platform/system/clock.h"
#include "platform/files/files.h"

namespace qv {
namespace fs = std::filesystem;
using qvplat::Err;

namespace {

// open_always creates a missing file, so the first write needs no special case.
bool open_for_append(const fs::path& path, unsigned share, qvplat::File& file) {
    qvplat::OpenOptions o;
    o.access = qvplat::file_access::append;
    o.share = share;
    o.disposition = qvplat::Disposition::open_always;
    return qvplat::open_file(path, o, file) == Err::ok;
}

}  // namespace

void append_rotating_log(const fs::path& folder, std::string_view base, std::string_view bytes, std::uint64_t limit) {
    if (folder.empty() || base.empty() || bytes.empty()) return;
    const fs::path stem = folder / base;
    const fs::path current = path_with_suffix(stem, ".log");
    const unsigned share = qvplat::file_share::read | qvplat::file_share::remove;
    qvplat::File file;
    if (!open_for_append(current, share, file)) return;
    std::uint64_t size = 0;
    // An empty file is never rotated, so bytes larger than the limit still get written. With limit
    // 100 and 90 bytes present, 10 more stay in this file and 11 rotate it.
    if (file.size(size) == Err::ok && size > 0 && size + bytes.size() > limit) {
        file.close();
        const fs::path one = path_with_suffix(stem, ".1.log");
        // Oldest first: moving the current file before this would overwrite .1.log before it had
        // become .2.log.
        qvplat::move_file(one, path_with_suffix(stem, ".2.log"), qvplat::move_flag::replace_existing);
        qvplat::move_file(current, one, qvplat::move_flag::replace_existing);
        if (!open_for_append(current, share, file)) return;
    }
    write_all(file, bytes);  // a short write is not reported
}

fs::path prev_log_path(const fs::path& path) {
    const std::string& s = path.native();
    const std::size_t leaf = s.rfind('/') == std::string::npos ? 0 : s.rfind('/') + 1;
    const std::size_t dot = s.rfind('.');
    // A dot before the leaf belongs to a folder: /a.b/log becomes /a.b/log.prev.log.
    if (dot == std::string::npos || dot < leaf) return fs::path(s + ".prev.log");
    return fs::path(s.substr(0, dot) + ".prev.log");
}

void rotate_to_prev(const fs::path& path) {
    if (path.empty()) return;
    qvplat::move_file(path, prev_log_path(path), qvplat::move_flag::replace_existing);
}

void tray_start_log(std::string_view text) {
    static std::mutex mutex;
    std::lock_guard lock(mutex);
    const fs::path folder = data_folder();
    if (folder.empty()) return;
    const fs::path path = folder / "tray-start.log";
    // Opened as a C stream in append mode would be: others may read and write, not delete.
    const unsigned share = qvplat::file_share::read | qvplat::file_share::write;
    qvplat::File file;
    if (!open_for_append(path, share, file)) return;
    std::uint64_t size = 0;
    // Only the size before the append counts, so the file can end up past 65536 by one line.
    if (file.size(size) == Err::ok && size > 65536) {
        file.close();
        rotate_to_prev(path);
        if (!open_for_append(path, share, file)) return;
    }
    if (auto nul = text.find('\0'); nul != std::string_view::npos) text = text.substr(0, nul);
    if (text.size() > 400) text = text.substr(0, 400);
    const qvplat::SystemTime t = qvplat::local_time();
    char stamp[96];
    std::snprintf(stamp, sizeof stamp, "%04d-%02d-%02d %02d:%02d:%02d ", t.year, t.month, t.day, t.hour, t.minute,
                  t.second);
    std::string line = stamp;
    line.append(text);
    line += '\n';
    write_all(file, line);
}

}  // namespace qv
