/*
 * Owns pipe descriptors and moves bytes through them, turning failures into Err values. A PipeEnd
 * holds one descriptor, with -1 meaning empty, and close() and the moves reset it so that no
 * descriptor is closed twice. Reads go through read_fd, while write loops by itself so that a
 * vanished reader ends as broken_pipe and not as a signal death.
 */
#include "platform/process/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

#include "platform/files/fd_io.h"

namespace qvplat {

PipeEnd::~PipeEnd() { close(); }

PipeEnd::PipeEnd(PipeEnd&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }

PipeEnd& PipeEnd::operator=(PipeEnd&& other) noexcept {
    if (this != &other) {
        close();
        fd_ = other.fd_;
        other.fd_ = -1;
    }
    return *this;
}

void PipeEnd::close() {
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
}

std::size_t PipeEnd::bytes_waiting() const {
    int n = 0;
    // An empty end and a failed query also give 0, so 0 does not tell that the stream has ended.
    if (fd_ < 0 || ioctl(fd_, FIONREAD, &n) != 0 || n < 0) return 0;
    return static_cast<std::size_t>(n);
}

bool PipeEnd::wait_readable(int timeout_ms) const {
    if (fd_ < 0) return false;
    timespec start{};
    clock_gettime(CLOCK_MONOTONIC, &start);
    int left = timeout_ms;
    for (;;) {
        pollfd p{fd_, POLLIN, 0};
        const int r = poll(&p, 1, left);
        // Hang-up and error events count too, since a read would then return at once.
        if (r > 0) return true;
        if (r == 0) return false;
        if (errno != EINTR) return false;
        if (timeout_ms >= 0) {
            timespec now{};
            clock_gettime(CLOCK_MONOTONIC, &now);
            const long long spent = (now.tv_sec - start.tv_sec) * 1000LL + (now.tv_nsec - start.tv_nsec) / 1000000;
            // An interrupted poll goes on with the rest of the limit only: of 1000 ms with 300
            // spent, 700 are left.
            left = spent >= timeout_ms ? 0 : static_cast<int>(timeout_ms - spent);
        }
    }
}

Err PipeEnd::read(void* buffer, std::size_t size, std::size_t& got) {
    got = 0;
    if (fd_ < 0) return Err::invalid_handle;
    return read_fd(fd_, buffer, size, got);
}

Err PipeEnd::write(std::string_view bytes) {
    if (fd_ < 0) return Err::invalid_handle;
    // A write to a pipe without readers raises SIGPIPE; keep it from ending the
    // process by blocking it on this thread and consuming what we caused.
    sigset_t pipe_set, old_set;
    sigemptyset(&pipe_set);
    sigaddset(&pipe_set, SIGPIPE);
    sigset_t pending;
    sigpending(&pending);
    // Noted before the write, so that a SIGPIPE pending from elsewhere is left pending and not
    // consumed below.
    const bool was_pending = sigismember(&pending, SIGPIPE) == 1;
    pthread_sigmask(SIG_BLOCK, &pipe_set, &old_set);

    Err result = Err::ok;
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd_, bytes.data() + done, bytes.size() - done);
        if (n >= 0) {
            done += static_cast<std::size_t>(n);
            continue;
        }
        if (errno == EINTR) continue;
        result = errno == EPIPE ? Err::broken_pipe : err_from_errno(errno);
        if (errno == EPIPE && !was_pending) {
            // Takes our signal without waiting. It has to be gone before the old mask returns, or
            // it would be delivered then.
            const timespec zero{0, 0};
            while (sigtimedwait(&pipe_set, nullptr, &zero) < 0 && errno == EINTR) {
            }
        }
        break;
    }
    pthread_sigmask(SIG_SETMASK, &old_set, nullptr);
    return result;
}

Err make_pipe(Pipe& out) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return err_from_errno(errno);
    out.read = PipeEnd(fds[0]);
    out.write = PipeEnd(fds[1]);
    return Err::ok;
}

}  // namespace qvplat
