/*
 * Makes folders that the current user alone can use, checking with lstat so that a symbolic link
 * at the end of the path does not count as a folder.
 */
#include "platform/files/private_folder.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace qvplat {

Err ensure_folder_chain(const std::filesystem::path& p) {
    if (p.empty()) return Err::path_not_found;
    struct stat st{};
    // An existing path ends the recursion: for a/b/c with a present, b is made, then c.
    if (::lstat(p.c_str(), &st) == 0) return S_ISDIR(st.st_mode) ? Err::ok : Err::path_not_found;
    if (p.has_parent_path() && p.parent_path() != p) {
        const Err e = ensure_folder_chain(p.parent_path());
        if (e != Err::ok) return e;
    }
    if (::mkdir(p.c_str(), 0700) == 0) return Err::ok;
    if (errno != EEXIST) return err_from_errno(errno);
    // Made by someone else meanwhile: it must still be a folder.
    if (::lstat(p.c_str(), &st) != 0) return err_from_errno(errno);
    return S_ISDIR(st.st_mode) ? Err::ok : Err::path_not_found;
}

Err ensure_private_folder(const std::filesystem::path& p) {
    if (::mkdir(p.c_str(), 0700) != 0 && errno != EEXIST) return err_from_errno(errno);
    struct stat st{};
    if (::lstat(p.c_str(), &st) != 0) return err_from_errno(errno);
    if (!S_ISDIR(st.st_mode)) return Err::access_denied;
    // The owner is checked before the mode is touched.
    if (st.st_uid != ::geteuid()) return Err::access_denied;
    // Also repairs a new folder whose mode the umask narrowed.
    if ((st.st_mode & 0777) != 0700 && ::chmod(p.c_str(), 0700) != 0) return err_from_errno(errno);
    return Err::ok;
}

}  // namespace qvplat
