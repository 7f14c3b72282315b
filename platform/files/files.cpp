/*
 * Gives files Windows-like opening, sharing, renaming and deleting on top of Linux calls.
 * open_file turns a path into a File that owns a descriptor and, for files and folders opened with
 * access, its sharing claim; closing the File gives both up. move_file and delete_file hold such a
 * claim, taken through claim_delete, while they change a file's name. System errors are turned
 * into Err values, with from_errno looking at the path where the errno alone says too little. Many
 * operations ask a fault point before they touch the system.
 */
#include "platform/files/files.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <dirent.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <ctime>
#include <thread>

#include "platform/ascii.h"
#include "platform/system/clock.h"
#include "platform/fault.h"
#include "platform/files/fd_io.h"
#include "platform/files/files_exit.h"

// Sharing rules are kept with open-file-description byte locks (F_OFD_*),
// which belong to one open() and so conflict within a process as well as
// between processes, and vanish when the holder closes or dies. Each holder
// takes shared locks on bytes far beyond any real file size: one byte per
// access it has and one per kind of sharing it refuses. A new open conflicts
// when someone refuses an access it wants, or holds an access it refuses.
// The test-and-take is made atomic by a short flock() on the same
// description, which does not interact with the byte locks.

namespace qvplat {
namespace fs = std::filesystem;

namespace {

constexpr off_t lock_base = 0x7fffffff00000000LL;
// Offsets added to lock_base. Processes that share files must agree on these numbers, or they
// would not see each other's claims.
enum LockByte : off_t { has_read = 0, has_write = 1, has_delete = 2, denies_read = 3, denies_write = 4, denies_delete = 5 };

// A lock of `type` on the byte that stands for `byte` (and the count - 1 after it).
struct flock byte_lock(short type, off_t byte, off_t count = 1) {
    // Zeroed because the F_OFD_* commands demand l_pid to be 0.
    struct flock fl = {};
    fl.l_type = type;
    fl.l_whence = SEEK_SET;
    fl.l_start = lock_base + byte;
    fl.l_len = count;
    return fl;
}

bool held_by_other(int fd, off_t byte) {
    // A write lock conflicts with shared locks of other descriptions, so asking for one finds any
    // holder. F_OFD_GETLK only tests and takes nothing; locks of this same description do not
    // count.
    struct flock fl = byte_lock(F_WRLCK, byte);
    if (fcntl(fd, F_OFD_GETLK, &fl) != 0) return true;  // cannot tell: treat as held
    return fl.l_type != F_UNLCK;
}

// Shared, so several holders can mark the same byte. The descriptor must be open for reading, and
// the call does not wait.
bool take_shared(int fd, off_t byte) {
    struct flock fl = byte_lock(F_RDLCK, byte);
    return fcntl(fd, F_OFD_SETLK, &fl) == 0;
}

void drop_locks(int fd) {
    // Eight bytes cover the six in use; unlocking a byte that was not locked does no harm.
    struct flock fl = byte_lock(F_UNLCK, 0, 8);
    fcntl(fd, F_OFD_SETLK, &fl);
}

// Holds flock(LOCK_EX) on a description for the test-and-take of the byte locks.
class Guard {
public:
    explicit Guard(int fd) : fd_(fd) {
        // Other holders keep the guard for microseconds; give up after ~2 s
        // (a stopped process) rather than hang.
        for (int i = 0; i < 2000; ++i) {
            if (flock(fd_, LOCK_EX | LOCK_NB) == 0) {
                ok_ = true;
                return;
            }
            // Only a busy lock or an interrupted call is tried again; other errors leave ok_ false
            // at once.
            if (errno != EWOULDBLOCK && errno != EINTR) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    ~Guard() {
        // The descriptor is borrowed: it must stay open until the guard is gone, and it is not
        // closed here.
        if (ok_) flock(fd_, LOCK_UN);
    }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    bool ok() const { return ok_; }

private:
    int fd_;
    bool ok_ = false;
};

// Tests for conflicts, then marks this open's own access and refusals, all under the guard. A
// reader that shares only reading marks has_read, denies_write and denies_delete; a writer coming
// later finds denies_write held and gets a sharing violation. Appending counts as writing.
Err claim_sharing(int fd, unsigned acc, unsigned shr) {
    bool want_read = acc & file_access::read;
    bool want_write = acc & (file_access::write | file_access::append);
    bool want_delete = acc & file_access::remove;
    Guard guard(fd);
    if (!guard.ok()) return Err::sharing_violation;
    if ((want_read && held_by_other(fd, denies_read)) || (want_write && held_by_other(fd, denies_write)) ||
        (want_delete && held_by_other(fd, denies_delete)) || (!(shr & file_share::read) && held_by_other(fd, has_read)) ||
        (!(shr & file_share::write) && held_by_other(fd, has_write)) ||
        (!(shr & file_share::remove) && held_by_other(fd, has_delete))) {
        return Err::sharing_violation;
    }
    bool ok = true;
    if (want_read) ok = ok && take_shared(fd, has_read);
    if (want_write) ok = ok && take_shared(fd, has_write);
    if (want_delete) ok = ok && take_shared(fd, has_delete);
    if (!(shr & file_share::read)) ok = ok && take_shared(fd, denies_read);
    if (!(shr & file_share::write)) ok = ok && take_shared(fd, denies_write);
    if (!(shr & file_share::remove)) ok = ok && take_shared(fd, denies_delete);
    // Gives back the bytes already taken, so that a half-made claim does not block others.
    if (!ok) {
        drop_locks(fd);
        return Err::sharing_violation;
    }
    return Err::ok;
}

// Counts in units of 100 ns: 1 s and 500 ns become 10,000,005, plus the epoch offset. Times before
// the zero point are clamped to 0, since the result is unsigned.
std::uint64_t file_time_of(const struct timespec& ts) {
    std::int64_t t = static_cast<std::int64_t>(ts.tv_sec) * 10000000 + ts.tv_nsec / 100 +
                     static_cast<std::int64_t>(filetime_unix_epoch);
    return t < 0 ? 0 : static_cast<std::uint64_t>(t);
}

std::uint64_t file_time_of(const struct statx_timestamp& ts) {
    struct timespec t;
    t.tv_sec = static_cast<time_t>(ts.tv_sec);
    t.tv_nsec = static_cast<long>(ts.tv_nsec);
    return file_time_of(t);
}

// Attributes of a name relative to `dirfd` (AT_EMPTY_PATH with "" for an open
// descriptor). The birth time joins the inode number in the file's identity:
// inode numbers are reused as soon as a file is deleted, so a file made later
// under the same name must not pass for the old one.
int stat_into(int dirfd, const char* name, int flags, FileInfo& out) {
    struct statx sx;
    // errno is left for the caller to read, and `out` is untouched on failure.
    if (statx(dirfd, name, flags, STATX_BASIC_STATS | STATX_BTIME, &sx) != 0) return -1;
    const mode_t mode = sx.stx_mode;
    out.directory = S_ISDIR(mode);
    out.reparse_point = S_ISLNK(mode);
    // Read-only means that a regular file lacks its owner's write bit; folders and links are never
    // reported so.
    out.read_only = S_ISREG(mode) && !(mode & S_IWUSR);
    out.size = S_ISREG(mode) ? sx.stx_size : 0;
    out.write_time = file_time_of(sx.stx_mtime);
    out.change_time = file_time_of(sx.stx_ctime);
    // Major and minor device numbers share one value: major 8, minor 1 gives 0x800000001.
    out.id.volume = (static_cast<std::uint64_t>(sx.stx_dev_major) << 32) | sx.stx_dev_minor;
    out.id.index = sx.stx_ino;
    // Not every file system records a birth time; stx_mask tells whether the field was filled.
    out.id.generation = (sx.stx_mask & STATX_BTIME)
                            ? static_cast<std::uint64_t>(sx.stx_btime.tv_sec) * 1000000000ULL + sx.stx_btime.tv_nsec
                            : 0;
    return 0;
}

// A missing name is "file not found" when its folder exists, else "path not found".
Err missing(const fs::path& p) {
    fs::path parent = p.parent_path();
    // A bare name lies in the current folder, which is taken to exist.
    if (parent.empty()) return Err::file_not_found;
    struct stat st;
    // stat follows links, so a link to a folder counts as a folder.
    if (stat(parent.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return Err::file_not_found;
    return Err::path_not_found;
}

// `kind` matters for ENOENT alone: told apart, it costs a further look at the parent folder; as
// one, it is file_not_found at once. Codes without a case here go to the general table.
Err from_errno(int e, const fs::path& p, Missing kind = Missing::told_apart) {
    switch (e) {
    case ENOENT: return kind == Missing::as_one ? Err::file_not_found : missing(p);
    case ENOTDIR: return Err::path_not_found;
    case EISDIR: return Err::access_denied;
    case ELOOP: return Err::access_denied;
    case EEXIST: return Err::file_exists;
    default: return err_from_errno(e);
    }
}

void close_fd(int fd) {
    if (fd >= 0) ::close(fd);
}

// Best effort: the caller is not told when the path cannot be opened or synced.
void fsync_path(const fs::path& p, int extra_flags) {
    int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC | extra_flags);
    if (fd >= 0) {
        fsync(fd);
        ::close(fd);
    }
}

// For "a.txt" the parent is empty and could not be opened, so "." stands for it.
fs::path folder_of(const fs::path& p) {
    fs::path parent = p.parent_path();
    return parent.empty() ? fs::path(".") : parent;
}

// A reference into the path itself, valid no longer than that path.
const std::string& key_of(const fs::path& p) { return p.native(); }

}  // namespace

// --- File --------------------------------------------------------------------

File::~File() { close(); }

// Takes over the descriptor and the duty to close it. Setting the other's fd_ to -1 turns its
// close() into a no-op, so the descriptor is not closed twice and a delete-on-close name is not
// removed early.
File::File(File&& other) noexcept
    : fd_(other.fd_),
      link_(other.link_),
      delete_on_close_(other.delete_on_close_),
      write_through_(other.write_through_),
      access_(other.access_),
      path_(std::move(other.path_)) {
    other.fd_ = -1;
}

File& File::operator=(File&& other) noexcept {
    if (this != &other) {
        // The file held so far is closed first, which may delete its name; without the self-check,
        // assigning a File to itself would lose its descriptor.
        close();
        fd_ = other.fd_;
        link_ = other.link_;
        delete_on_close_ = other.delete_on_close_;
        write_through_ = other.write_through_;
        access_ = other.access_;
        path_ = std::move(other.path_);
        other.fd_ = -1;
    }
    return *this;
}

// May be called repeatedly; a closed File returns at once. The name is removed before the
// descriptor is closed, so the sharing claim lasts until the name is gone.
void File::close() {
    if (fd_ < 0) return;
    if (delete_on_close_) {
        // Must come before ::close, after which the system may give the same number to another
        // file.
        detail::forget_delete_on_close(fd_);
        // Remove the name only while it still names this file.
        struct stat mine, now;
        // The device and inode of the open file are compared with those now at the path; a file
        // put there by a rename is left alone.
        if (fstat(fd_, &mine) == 0 && lstat(path_.c_str(), &now) == 0 && mine.st_dev == now.st_dev &&
            mine.st_ino == now.st_ino) {
            unlink(path_.c_str());
        }
    }
    ::close(fd_);
    fd_ = -1;
    link_ = false;
    delete_on_close_ = false;
    write_through_ = false;
    access_ = 0;
}

Err File::read(void* buffer, std::size_t size, std::size_t& got) {
    got = 0;
    if (fd_ < 0) return Err::invalid_handle;
    // The descriptor may allow more than was asked for, as writers are opened O_RDWR, so the
    // requested access is enforced here. A link's descriptor is O_PATH and cannot carry data.
    if (link_ || !(access_ & file_access::read)) return Err::access_denied;
    if (fault::hit("files.read.fail", key_of(path_))) return Err::io_error;
    return read_fd(fd_, buffer, size, got);
}

// pread takes its own offset and leaves the position used by read and write where it was.
Err File::read_at(std::uint64_t offset, void* buffer, std::size_t size, std::size_t& got) {
    got = 0;
    if (fd_ < 0) return Err::invalid_handle;
    if (link_ || !(access_ & file_access::read)) return Err::access_denied;
    if (fault::hit("files.read.fail", key_of(path_))) return Err::io_error;
    for (;;) {
        ssize_t n = ::pread(fd_, buffer, size, static_cast<off_t>(offset));
        if (n >= 0) {
            got = static_cast<std::size_t>(n);
            return Err::ok;
        }
        if (errno != EINTR) return err_from_errno(errno);
    }
}

namespace {
// One write call's worth of the bytes, honouring the write fault points.
Err write_checked(const fs::path& path, std::string_view& bytes) {
    if (fault::hit("files.write.fail", key_of(path))) return Err::disk_full;
    // Shortens the caller's view: 10 bytes become 5. The write then ends with ok and written = 5,
    // so callers must compare `written` with what they passed.
    if (fault::hit("files.write.short", key_of(path))) bytes = bytes.substr(0, bytes.size() / 2);
    return Err::ok;
}

// Repeats write_some(data, size, done) (a write or pwrite) until every byte is
// written, a write fails, or one writes nothing.
template <class WriteSome>
Err write_loop(std::string_view bytes, std::size_t& written, WriteSome write_some) {
    // `written` is both the progress and the offset, so it must start at 0. If 6 of 10 bytes go
    // out first, the next call gets the 4 bytes from offset 6. After an error it still tells how
    // much was written.
    while (written < bytes.size()) {
        ssize_t n = write_some(bytes.data() + written, bytes.size() - written, written);
        if (n < 0) {
            if (errno == EINTR) continue;
            return err_from_errno(errno);
        }
        // Leaves the loop with ok; the short count is the caller's only sign.
        if (n == 0) break;
        written += static_cast<std::size_t>(n);
    }
    return Err::ok;
}
}  // namespace

Err File::write(std::string_view bytes, std::size_t& written) {
    written = 0;
    if (fd_ < 0) return Err::invalid_handle;
    // Either right will do: an append-only File was opened with O_APPEND, which sends its writes
    // to the end.
    if (link_ || !(access_ & (file_access::write | file_access::append))) return Err::access_denied;
    if (Err e = write_checked(path_, bytes); e != Err::ok) return e;
    const Err e = write_loop(bytes, written,
                             [&](const char* p, std::size_t n, std::size_t) { return ::write(fd_, p, n); });
    if (e != Err::ok) return e;
    if (write_through_) fdatasync(fd_);
    return Err::ok;
}

Err File::write_at(std::uint64_t offset, std::string_view bytes, std::size_t& written) {
    written = 0;
    if (fd_ < 0) return Err::invalid_handle;
    // Append access is not enough: on Linux, pwrite on an O_APPEND descriptor ignores the offset
    // and writes at the end.
    if (link_ || !(access_ & file_access::write)) return Err::access_denied;
    if (Err e = write_checked(path_, bytes); e != Err::ok) return e;
    const Err e = write_loop(bytes, written, [&](const char* p, std::size_t n, std::size_t done) {
        return ::pwrite(fd_, p, n, static_cast<off_t>(offset + done));
    });
    if (e != Err::ok) return e;
    if (write_through_) fdatasync(fd_);
    return Err::ok;
}

// Moves the position for read and write; read_at and write_at do not use it.
Err File::seek(std::uint64_t offset) {
    if (fd_ < 0) return Err::invalid_handle;
    if (link_) return Err::access_denied;
    if (lseek(fd_, static_cast<off_t>(offset), SEEK_SET) < 0) return err_from_errno(errno);
    return Err::ok;
}

// Growing the file fills the new part with zeros. The position stays, even when it now lies past
// the end.
Err File::set_size(std::uint64_t size) {
    if (fd_ < 0) return Err::invalid_handle;
    if (link_ || !(access_ & file_access::write)) return Err::access_denied;
    if (ftruncate(fd_, static_cast<off_t>(size)) != 0) return err_from_errno(errno);
    return Err::ok;
}

Err File::flush() {
    if (fd_ < 0) return Err::invalid_handle;
    if (link_) return Err::access_denied;
    if (fault::hit("files.flush.fail", key_of(path_))) return Err::io_error;
    if (fsync(fd_) != 0) return err_from_errno(errno);
    return Err::ok;
}

Err File::info(FileInfo& out) const {
    out = FileInfo{};
    if (fd_ < 0) return Err::invalid_handle;
    // An empty name with AT_EMPTY_PATH asks about the descriptor itself, which also works for a
    // link opened with O_PATH.
    if (stat_into(fd_, "", AT_EMPTY_PATH, out) != 0) return err_from_errno(errno);
    return Err::ok;
}

// Folders and links give 0, because stat_into reports a size for regular files alone.
Err File::size(std::uint64_t& out) const {
    out = 0;
    FileInfo fi;
    Err e = info(fi);
    if (e == Err::ok) out = fi.size;
    return e;
}

Err File::set_write_time(std::uint64_t file_time) {
    if (fd_ < 0) return Err::invalid_handle;
    if (fault::hit("files.settime.fail", key_of(path_))) return Err::access_denied;
    std::int64_t units = static_cast<std::int64_t>(file_time) - static_cast<std::int64_t>(filetime_unix_epoch);
    struct timespec times[2];
    times[0].tv_sec = 0;
    // Leaves the access time as it is; only the write time in times[1] is set.
    times[0].tv_nsec = UTIME_OMIT;
    std::int64_t sec = units / 10000000;
    std::int64_t rem = units % 10000000;
    // Division rounds towards zero, but tv_nsec may not be negative. One unit before 1970 gives
    // sec 0 and rem -1, corrected to sec -1 and rem 9,999,999, which is 999,999,900 ns.
    if (rem < 0) {
        rem += 10000000;
        --sec;
    }
    times[1].tv_sec = static_cast<time_t>(sec);
    times[1].tv_nsec = static_cast<long>(rem * 100);
    // futimens does not accept an O_PATH descriptor, so a link is reached by its name, without
    // following it.
    int rc = link_ ? utimensat(AT_FDCWD, path_.c_str(), times, AT_SYMLINK_NOFOLLOW) : futimens(fd_, times);
    if (rc != 0) return err_from_errno(errno);
    return Err::ok;
}

// --- open --------------------------------------------------------------------

Err open_file(const fs::path& path, const OpenOptions& options, File& out) {
    out.close();
    if (path.empty()) return Err::path_not_found;
    const std::string& key = key_of(path);
    if (fault::hit("files.open.denied", key)) return Err::access_denied;
    if (fault::hit("files.open.sharing", key)) return Err::sharing_violation;

    const unsigned acc = options.access;
    const bool data = acc & (file_access::read | file_access::write | file_access::append);
    const bool writes = acc & (file_access::write | file_access::append);
    const bool no_follow = options.flags & open_flag::open_reparse_point;
    const bool creates = options.disposition == Disposition::create_new ||
                         options.disposition == Disposition::create_always ||
                         options.disposition == Disposition::open_always;
    const bool truncates = options.disposition == Disposition::create_always ||
                           options.disposition == Disposition::truncate_existing;
    // Descriptors are never write-only: shared byte locks need read access.
    // Never blocks in open(): a FIFO's name would wait for a writer for ever.
    int base = O_CLOEXEC | O_NONBLOCK | (writes || truncates ? O_RDWR : O_RDONLY);
    // With append alone, the system puts each write at the end. When write access is also asked
    // for, the file position rules instead.
    if ((acc & file_access::append) && !(acc & file_access::write)) base |= O_APPEND;
    if (no_follow) base |= O_NOFOLLOW;
    const Missing missing_kind = options.flags & open_flag::missing_as_one ? Missing::as_one : Missing::told_apart;

    // Another process can create or remove the name between two steps, which starts a new round;
    // the limit keeps such a contest from going on for ever.
    for (int attempt = 0; attempt < 16; ++attempt) {
        bool created = false;
        int fd = -1;
        if (options.disposition == Disposition::create_new) {
            // O_EXCL makes the existence test and the creation one step, so of two openers one
            // succeeds. The file is private to its owner.
            fd = ::open(path.c_str(), base | O_CREAT | O_EXCL, 0600);
            if (fd < 0) return from_errno(errno, path);
            created = true;
        } else {
            fd = ::open(path.c_str(), base, 0600);
            if (fd < 0 && errno == ENOENT && creates) {
                // A separate exclusive create tells for certain whether this call made the file.
                // `created` later exempts it from the read-only check and the truncation.
                fd = ::open(path.c_str(), base | O_CREAT | O_EXCL, 0600);
                if (fd < 0 && errno == EEXIST) {
                    struct stat l;
                    // A dangling link gives ENOENT when followed but EEXIST to an exclusive
                    // create; without this test the loop would go round until its tries ran out.
                    if (!no_follow && lstat(path.c_str(), &l) == 0 && S_ISLNK(l.st_mode)) {
                        return Err::file_not_found;  // a link to nothing
                    }
                    continue;  // appeared meanwhile: open it instead
                }
                created = fd >= 0;
            }
            // O_NOFOLLOW reports a link as ELOOP. This branch serves opens that want neither data
            // nor truncation; others fall through to access_denied. It returns before
            // claim_sharing, so a link carries no sharing claim.
            if (fd < 0 && errno == ELOOP && no_follow && !data && !truncates) {
                // The name is a symbolic link: open the link itself.
                fd = ::open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
                if (fd < 0) return from_errno(errno, path);
                out.fd_ = fd;
                out.link_ = true;
                out.access_ = acc;
                out.path_ = path;
                out.delete_on_close_ = options.flags & open_flag::delete_on_close;
                if (out.delete_on_close_) detail::note_delete_on_close(fd, path);
                return Err::ok;
            }
            if (fd < 0) return from_errno(errno, path, missing_kind);
        }

        struct stat st;
        if (fstat(fd, &st) != 0) {
            Err e = err_from_errno(errno);
            close_fd(fd);
            return e;
        }
        // A folder must be asked for with the directory flag, and even then not for writing.
        if (S_ISDIR(st.st_mode) && (!(options.flags & open_flag::directory) || writes)) {
            close_fd(fd);
            return Err::access_denied;
        }
        // Only files and folders are opened: a FIFO, socket or device is no
        // file of ours.
        if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) {
            close_fd(fd);
            return Err::access_denied;
        }
        // O_NONBLOCK was needed for open() alone; the remaining flags, O_APPEND among them, are
        // kept.
        if (const int fl = fcntl(fd, F_GETFL); fl < 0 || fcntl(fd, F_SETFL, fl & ~O_NONBLOCK) != 0) {
            Err e = err_from_errno(errno);
            close_fd(fd);
            return e;
        }
        // The mode bit is tested by hand because root may open such a file for writing all the
        // same.
        if (!created && S_ISREG(st.st_mode) && !(st.st_mode & S_IWUSR) && (writes || truncates)) {
            close_fd(fd);
            return Err::access_denied;  // read-only attribute
        }
        // An open that asks for none of these, say to read attributes, takes no claim and
        // conflicts with nobody.
        if (acc & (file_access::read | file_access::write | file_access::append | file_access::remove)) {
            if (Err e = claim_sharing(fd, acc, options.share); e != Err::ok) {
                close_fd(fd);
                return e;
            }
        }
        // The name may have been removed or replaced between open() and the
        // claim (a delete-on-close holder leaving): then this description is
        // not the file at the path any more, so start again.
        struct stat now;
        // Looks at the name in the same way as open() did, following a link or not, so that the
        // two inodes can be compared.
        int rc = no_follow ? lstat(path.c_str(), &now) : stat(path.c_str(), &now);
        if (rc != 0 || now.st_dev != st.st_dev || now.st_ino != st.st_ino) {
            close_fd(fd);
            if (rc != 0 && !creates) return from_errno(errno, path);
            continue;
        }
        // The claim is held by now, so no other holder refuses the write access it covers. A file
        // just created is already empty.
        if (truncates && !created && ftruncate(fd, 0) != 0) {
            Err e = err_from_errno(errno);
            close_fd(fd);
            return e;
        }
        out.fd_ = fd;
        out.access_ = acc;
        out.path_ = path;
        out.delete_on_close_ = options.flags & open_flag::delete_on_close;
        out.write_through_ = options.flags & open_flag::write_through;
        // Paired with forget_delete_on_close in File::close.
        if (out.delete_on_close_) detail::note_delete_on_close(fd, path);
        return Err::ok;
    }
    return Err::sharing_violation;
}

// --- names -------------------------------------------------------------------

namespace {

// Claims delete access on a name for the length of a rename or delete.
Err claim_delete(const fs::path& p, File& holder) {
    // It shares everything, so only a holder that refuses deletion stands in its way. The claim
    // lasts as long as `holder` stays open, and the flag makes it apply to a link rather than to
    // its target.
    OpenOptions o;
    o.access = file_access::remove;
    o.share = file_share::all;
    o.disposition = Disposition::open_existing;
    o.flags = open_flag::open_reparse_point;
    return open_file(p, o, holder);
}

}  // namespace

// Claims the source, then an existing target, and renames while both are held; the Files let go
// when the function returns. Links are moved as links.
Err move_file(const fs::path& from, const fs::path& to, unsigned flags) {
    if (from.empty() || to.empty()) return Err::path_not_found;
    if (fault::hit("files.move.denied", key_of(from)) || fault::hit("files.move.denied", key_of(to)))
        return Err::access_denied;
    struct stat src;
    if (lstat(from.c_str(), &src) != 0) return from_errno(errno, from);
    const bool replace = flags & move_flag::replace_existing;

    File source_hold, target_hold;
    // Folders are renamed without a claim.
    if (!S_ISDIR(src.st_mode)) {
        Err e = claim_delete(from, source_hold);
        if (e == Err::file_not_found || e == Err::path_not_found) return e;
        // Any other refusal of the source is reported as a sharing violation, whereas a refused
        // target below gives access_denied.
        if (e != Err::ok) return Err::sharing_violation;
    }
    struct stat dst;
    if (lstat(to.c_str(), &dst) == 0) {
        if (!replace) return Err::already_exists;
        // Both names lead to the same file, as with equal paths or hard links, so nothing is
        // renamed and both names stay.
        if (dst.st_dev == src.st_dev && dst.st_ino == src.st_ino) return Err::ok;
        if (S_ISDIR(dst.st_mode) || S_ISDIR(src.st_mode)) return Err::access_denied;
        // rename() looks at the folder's permissions, not the target's own mode, so a read-only
        // target has to be refused here.
        if (S_ISREG(dst.st_mode) && !(dst.st_mode & S_IWUSR)) return Err::access_denied;  // read-only
        if (claim_delete(to, target_hold) != Err::ok) return Err::access_denied;
    } else if (errno != ENOENT) {
        return from_errno(errno, to);
    } else if (Err e = missing(to); e == Err::path_not_found) {
        return e;
    }

    // A target may have appeared since lstat; RENAME_NOREPLACE makes the kernel refuse it with
    // EEXIST instead of overwriting it.
    int rc = replace ? ::rename(from.c_str(), to.c_str())
                     : ::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE);
    if (rc != 0) {
        int e = errno;
        if (e == EEXIST) return Err::already_exists;
        if (e == ENOENT) return missing(to);
        return from_errno(e, to);
    }
    // The contents are synced first, then the folder that gained the name, then the one that lost
    // it if it differs. A rename changes folders, so syncing the file alone would not cover it.
    if (flags & move_flag::write_through) {
        if (S_ISREG(src.st_mode)) fsync_path(to, O_NOFOLLOW);
        fsync_path(folder_of(to), O_DIRECTORY);
        if (folder_of(from) != folder_of(to)) fsync_path(folder_of(from), O_DIRECTORY);
    }
    return Err::ok;
}

Err delete_file(const fs::path& path) {
    if (path.empty()) return Err::path_not_found;
    if (fault::hit("files.delete.denied", key_of(path))) return Err::access_denied;
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) return from_errno(errno, path);
    if (S_ISDIR(st.st_mode)) return Err::access_denied;
    // unlink() needs write permission on the folder, not on the file, so the read-only rule is
    // kept here.
    if (S_ISREG(st.st_mode) && !(st.st_mode & S_IWUSR)) return Err::access_denied;  // read-only
    // Held past the unlink, so no open that refuses deletion can get in between. Its close does
    // not remove anything, as delete-on-close is not set.
    File hold;
    Err e = claim_delete(path, hold);
    if (e == Err::file_not_found || e == Err::path_not_found) return e;
    if (e != Err::ok) return Err::sharing_violation;
    if (unlink(path.c_str()) != 0) return from_errno(errno, path);
    return Err::ok;
}

Err create_directory(const fs::path& path) {
    if (path.empty()) return Err::path_not_found;
    if (fault::hit("files.mkdir.denied", key_of(path))) return Err::access_denied;
    if (mkdir(path.c_str(), 0700) != 0) {
        int e = errno;
        // Handled here because from_errno would say file_exists.
        if (e == EEXIST) return Err::already_exists;
        // mkdir makes one level only; ENOENT means that a folder above is missing.
        if (e == ENOENT) return Err::path_not_found;
        return from_errno(e, path);
    }
    return Err::ok;
}

Err remove_directory(const fs::path& path) {
    if (path.empty()) return Err::path_not_found;
    if (fault::hit("files.delete.denied", key_of(path))) return Err::access_denied;
    // The system refuses a folder with entries in it, and ENOTEMPTY comes out as dir_not_empty.
    if (rmdir(path.c_str()) != 0) return from_errno(errno, path);
    return Err::ok;
}

Err get_attributes(const fs::path& path, FileInfo& out, Missing missing) {
    out = FileInfo{};
    if (path.empty()) return Err::path_not_found;
    if (fault::hit("files.attributes.fail", key_of(path))) return Err::access_denied;
    // A link is described itself, not its target. Here `missing` is the parameter, which hides the
    // function of that name.
    if (stat_into(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW, out) != 0) return from_errno(errno, path, missing);
    return Err::ok;
}

Err set_read_only(const fs::path& path, bool read_only) {
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) return from_errno(errno, path);
    // chmod follows links and would change the target instead.
    if (S_ISLNK(st.st_mode)) return Err::access_denied;
    mode_t mode = st.st_mode & 07777;
    // Setting clears the write bits of owner, group and others: 0664 becomes 0444. Clearing
    // returns the owner's bit alone, giving 0644, so the group's right does not come back.
    mode = read_only ? (mode & ~static_cast<mode_t>(S_IWUSR | S_IWGRP | S_IWOTH)) : (mode | S_IWUSR);
    if (chmod(path.c_str(), mode) != 0) return from_errno(errno, path);
    return Err::ok;
}

// --- listing -----------------------------------------------------------------

bool wildcard_match(std::string_view pattern, std::string_view name) {
    // As on Windows, "*.*" also matches names without a dot.
    if (pattern == "*.*") pattern = "*";
    std::size_t p = 0, n = 0;
    std::size_t star = std::string_view::npos, resume = 0;
    while (n < name.size()) {
        if (p < pattern.size() && pattern[p] == '*') {
            star = p++;
            resume = n;
        } else if (p < pattern.size() && (pattern[p] == '?' || ascii_lower(pattern[p]) == ascii_lower(name[n]))) {
            ++p;
            ++n;
        } else if (star != std::string_view::npos) {
            // Going back to the latest star is enough; what an earlier one took need not be
            // changed.
            p = star + 1;
            n = ++resume;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == '*') ++p;
    return p == pattern.size();
}

Err list_directory(const fs::path& folder, std::string_view pattern, std::vector<DirEntry>& out) {
    out.clear();
    if (folder.empty()) return Err::path_not_found;
    if (fault::hit("files.list.fail", key_of(folder))) return Err::access_denied;
    int dfd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd < 0) {
        int e = errno;
        if (e == ENOENT || e == ENOTDIR) return Err::path_not_found;
        return err_from_errno(e);
    }
    // On success the stream owns dfd; on failure it is still ours to close, with errno saved first
    // because close may change it.
    DIR* dir = fdopendir(dfd);
    if (!dir) {
        int e = errno;
        ::close(dfd);
        return err_from_errno(e);
    }
    while (struct dirent* ent = readdir(dir)) {
        std::string_view name(ent->d_name);
        if (name == "." || name == "..") continue;
        if (!wildcard_match(pattern, name)) continue;
        DirEntry entry;
        // Looked up relative to the open folder, so renaming the folder meanwhile does not mislead
        // it.
        if (stat_into(dfd, ent->d_name, AT_SYMLINK_NOFOLLOW, entry.info) != 0) continue;  // vanished
        entry.name = std::string(name);
        out.push_back(std::move(entry));
    }
    closedir(dir);  // closes dfd too
    // readdir promises no order. Names are compared byte by byte, so "B" comes before "a".
    std::sort(out.begin(), out.end(), [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
    // "." and ".." were skipped, so an empty folder gives file_not_found just as a pattern without
    // a match does.
    return out.empty() ? Err::file_not_found : Err::ok;
}

// Uses the units and zero point of FileInfo's times, so the values can be compared directly.
std::uint64_t file_system_time_now() {
    struct timespec t;
    clock_gettime(CLOCK_REALTIME, &t);
    return file_time_of(t);
}

}  // namespace qvplat
