#pragma once
// Files used as locks between processes and threads.
//
// A lock file is opened without any sharing; while the handle is open nobody
// else can open the file, in this process or another. Closing the handle
// releases the lock; the file itself stays in the folder (except the
// telemetry lock, which is removed on close).
#include <cstdint>
#include <filesystem>
#include <string_view>

#include "platform/error.h"
#include "platform/files/files.h"

namespace qv {

struct LockFile {
    qvplat::File file;                       // open while the lock is held
    qvplat::Err error = qvplat::Err::ok;     // the final attempt's error; ok when held

    bool held() const { return file.valid(); }
    // Another holder has it.
    bool busy() const {
        return error == qvplat::Err::sharing_violation || error == qvplat::Err::lock_violation;
    }
    bool denied() const { return error == qvplat::Err::access_denied; }
    void release() { file.close(); }
};

// Opens <folder>/<name> for reading without sharing, creating it when needed.
// Retries every 5 ms while the error is a sharing or lock violation or access
// denied and less than timeout_ms have passed since the first attempt; 0 means
// one attempt. An empty folder or name gives path_not_found at once.
LockFile open_lock_file(const std::filesystem::path& folder, std::string_view name, std::uint32_t timeout_ms);

// "pair-op.lock" in the data folder, one attempt: one pairing operation at a time.
LockFile open_pair_op_lock();

// "telemetry-sent.lock" in a folder that passes is_safe_dir_path: read and
// write access, no sharing, links not followed, removed when closed. Up to 100
// attempts 20 ms apart. An invalid file when it cannot be had.
qvplat::File open_telemetry_lock(const std::filesystem::path& folder);

// Opens or creates a file for writing, shared for reading.
qvplat::File open_writable(const std::filesystem::path& path);

}  // namespace qv
