#pragma once
// Error kinds of the platform layer. They keep the meanings the product code
// branches on (the Windows error codes it was designed around), whatever the
// backing system reports.
#include <cstdint>
#include <string>

namespace qvplat {

enum class Err : std::uint32_t {
    ok = 0,
    file_not_found = 2,       // ERROR_FILE_NOT_FOUND
    path_not_found = 3,       // ERROR_PATH_NOT_FOUND
    access_denied = 5,        // ERROR_ACCESS_DENIED
    invalid_handle = 6,       // ERROR_INVALID_HANDLE
    not_enough_memory = 8,    // ERROR_NOT_ENOUGH_MEMORY
    sharing_violation = 32,   // ERROR_SHARING_VIOLATION
    lock_violation = 33,      // ERROR_LOCK_VIOLATION
    file_exists = 80,         // ERROR_FILE_EXISTS
    invalid_parameter = 87,   // ERROR_INVALID_PARAMETER
    broken_pipe = 109,        // ERROR_BROKEN_PIPE
    insufficient_buffer = 122,// ERROR_INSUFFICIENT_BUFFER
    dir_not_empty = 145,      // ERROR_DIR_NOT_EMPTY
    already_exists = 183,     // ERROR_ALREADY_EXISTS
    not_supported = 50,       // ERROR_NOT_SUPPORTED
    timeout = 1460,           // ERROR_TIMEOUT
    wait_timeout = 258,       // WAIT_TIMEOUT
    io_error = 1117,          // ERROR_IO_DEVICE
    disk_full = 112,          // ERROR_DISK_FULL
    not_found = 1168,         // ERROR_NOT_FOUND
    generic_failure = 31,     // ERROR_GEN_FAILURE
};

// Maps an errno value from the backing system to the error kind above.
Err err_from_errno(int e);

// A short English text for an error kind ("access denied", ...).
std::string err_text(Err e);

}  // namespace qvplat
