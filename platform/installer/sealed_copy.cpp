#include "platform/installer/sealed_copy.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <string>
#include <utility>

#include "platform/files/files.h"
#include "platform/unique_fd.h"

namespace qvplat {
namespace {

constexpr std::size_t kPiece = 65536;
// Asks for an executable memory file where the system's default would make
// it non-executable (vm.memfd_noexec = 1); kernels before 6.3 do not know the
// flag and refuse it, and there memory files are executable anyway.
constexpr unsigned kMemfdExec = 0x0010U;
constexpr int kAllSeals = F_SEAL_SEAL | F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE;

int make_memory_file() {
    const unsigned flags = MFD_CLOEXEC | MFD_ALLOW_SEALING;
    int fd = ::memfd_create("installer", flags | kMemfdExec);
    if (fd < 0 && errno == EINVAL) fd = ::memfd_create("installer", flags);
    return fd;
}

Err write_whole(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return n < 0 ? err_from_errno(errno) : Err::disk_full;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return Err::ok;
}

}  // namespace

Err sealed_copy(File& source, File& out) {
    out.close();
    if (!source.valid()) return Err::invalid_handle;
    UniqueFd copy(make_memory_file());
    if (!copy.ok()) return Err::generic_failure;
    std::string piece(kPiece, '\0');
    for (std::uint64_t at = 0;;) {
        std::size_t got = 0;
        if (Err e = source.read_at(at, piece.data(), piece.size(), got); e != Err::ok) return e;
        if (got == 0) break;
        if (Err e = write_whole(copy.get(), piece.data(), got); e != Err::ok) return e;
        at += got;
    }
    // Refused while anyone maps the copy writable: then it is not ours alone.
    if (::fcntl(copy.get(), F_ADD_SEALS, kAllSeals) != 0) return Err::generic_failure;
    if (::lseek(copy.get(), 0, SEEK_SET) != 0) return Err::generic_failure;
    out.fd_ = copy.release();
    out.access_ = file_access::read;
    out.path_ = source.path();
    return Err::ok;
}

}  // namespace qvplat
