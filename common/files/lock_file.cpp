/*
 * Opens files whose open handle serves as a lock, waiting by polling because a refused open
 * returns at once. Two of the functions share a retrying open that reports its last error; the
 * telemetry lock has its own loop and open_writable tries just once, both showing failure only
 * through an invalid file. The lock lasts as long as the returned object keeps the file open.
 */
#include "common/files/lock_file.h"

#include <chrono>
#include <thread>

#include "common/files/data_folder.h"
#include "platform/system/clock.h"

namespace qv {
namespace fs = std::filesystem;
using qvplat::Err;

LockFile open_lock_file(const fs::path& folder, std::string_view name, std::uint32_t timeout_ms) {
    LockFile lock;
    if (folder.empty() || name.empty()) {
        lock.error = Err::path_not_found;
        return lock;
    }
    const fs::path path = folder / name;
    qvplat::OpenOptions o;
    o.access = qvplat::file_access::read;
    o.share = qvplat::file_share::none;
    o.disposition = qvplat::Disposition::open_always;
    const std::uint64_t start = qvplat::tick_count_ms();
    for (;;) {
        lock.error = qvplat::open_file(path, o, lock.file);
        if (lock.error == Err::ok) return lock;
        // Other errors, such as a missing folder, would not pass by waiting, so they end the loop
        // at once.
        bool retry = lock.error == Err::sharing_violation || lock.error == Err::lock_violation ||
                     lock.error == Err::access_denied;
        // Checked after the attempt, so a timeout of 0 still tries once. With 12 ms and exact
        // sleeps, attempts fall at 0, 5, 10 and 15 ms.
        if (!retry || qvplat::tick_count_ms() - start >= timeout_ms) return lock;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

LockFile open_pair_op_lock() { return open_lock_file(data_folder(), "pair-op.lock", 0); }

qvplat::File open_telemetry_lock(const fs::path& folder) {
    qvplat::File file;
    if (!is_safe_dir_path(folder)) return file;
    qvplat::OpenOptions o;
    o.access = qvplat::file_access::read | qvplat::file_access::write;
    o.share = qvplat::file_share::none;
    o.disposition = qvplat::Disposition::open_always;
    o.flags = qvplat::open_flag::delete_on_close | qvplat::open_flag::open_reparse_point | qvplat::open_flag::hidden;
    const fs::path path = folder / "telemetry-sent.lock";
    for (int attempt = 0; attempt < 100; ++attempt) {
        // Any error is retried here, unlike in open_lock_file. A hopeless case therefore blocks
        // the caller for at least 100 times 20 ms, about two seconds.
        if (qvplat::open_file(path, o, file) == Err::ok) return file;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return file;
}

qvplat::File open_writable(const fs::path& path) {
    qvplat::File file;
    qvplat::OpenOptions o;
    o.access = qvplat::file_access::write;
    o.share = qvplat::file_share::read;
    o.disposition = qvplat::Disposition::open_always;
    // The error is dropped, so callers must check the returned file. Existing content is not cut
    // off by open_always.
    qvplat::open_file(path, o, file);
    return file;
}

}  // namespace qv
