/*
 * Translates between errno values, the platform layer's error kinds and short texts, with two
 * plain switches and no state.
 */
#include "platform/error.h"

#include <cerrno>

namespace qvplat {

Err err_from_errno(int e) {
    switch (e) {
    case 0: return Err::ok;
    case ENOENT: return Err::file_not_found;
    case ENOTDIR: return Err::path_not_found;
    // Three causes share one kind: missing permission, an operation not permitted, and a read-only
    // file system.
    case EACCES:
    case EPERM:
    case EROFS: return Err::access_denied;
    case EBADF: return Err::invalid_handle;
    case ENOMEM: return Err::not_enough_memory;
    // This is what a non-blocking flock reports when another holder has the lock.
    case EWOULDBLOCK: return Err::sharing_violation;
    case EEXIST: return Err::file_exists;
    case EINVAL:
    case ENAMETOOLONG: return Err::invalid_parameter;
    case EPIPE: return Err::broken_pipe;
    case ENOTEMPTY: return Err::dir_not_empty;
    case ENOSPC:
    case EDQUOT: return Err::disk_full;
    case ETIMEDOUT: return Err::timeout;
    case EIO: return Err::io_error;
    case ENOTSUP: return Err::not_supported;
    // An errno without a case still becomes a failure, so an unknown error cannot pass for ok.
    default: return Err::generic_failure;
    }
}

// The switch has no default, so a compiler can warn when an enumerator lacks a text.
std::string err_text(Err e) {
    switch (e) {
    case Err::ok: return "ok";
    case Err::file_not_found: return "file not found";
    case Err::path_not_found: return "path not found";
    case Err::access_denied: return "access denied";
    case Err::invalid_handle: return "invalid handle";
    case Err::not_enough_memory: return "not enough memory";
    case Err::sharing_violation: return "sharing violation";
    case Err::lock_violation: return "lock violation";
    case Err::file_exists: return "file exists";
    case Err::invalid_parameter: return "invalid parameter";
    case Err::broken_pipe: return "broken pipe";
    case Err::insufficient_buffer: return "insufficient buffer";
    case Err::dir_not_empty: return "folder not empty";
    case Err::already_exists: return "already exists";
    case Err::not_supported: return "not supported";
    case Err::timeout: return "timed out";
    case Err::wait_timeout: return "wait timed out";
    case Err::io_error: return "input/output error";
    case Err::disk_full: return "disk full";
    case Err::not_found: return "not found";
    case Err::generic_failure: return "failure";
    }
    // Reached for a number cast to Err that matches no enumerator.
    return "failure";
}

}  // namespace qvplat
