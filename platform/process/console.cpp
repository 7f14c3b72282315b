#include "platform/process/console.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <initializer_list>

namespace qvplat {

bool std_output_present() { return ::fcntl(STDOUT_FILENO, F_GETFD) != -1; }

bool attach_parent_console() {
    const int tty = ::open("/dev/tty", O_WRONLY | O_NOCTTY | O_CLOEXEC);
    if (tty < 0) return false;
    std::fflush(stdout);
    std::fflush(stderr);
    // The terminal may have landed on a free standard descriptor itself.
    bool ok = true;
    for (int target : {STDOUT_FILENO, STDERR_FILENO}) {
        if (tty == target) {
            ok = ::fcntl(target, F_SETFD, 0) == 0 && ok;  // inherited by children, as the stream should be
        } else {
            ok = ::dup2(tty, target) == target && ok;
        }
    }
    if (tty != STDOUT_FILENO && tty != STDERR_FILENO) ::close(tty);
    std::clearerr(stdout);
    std::clearerr(stderr);
    return ok;
}

void park_closed_standard_streams() {
    for (int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) {
        if (::fcntl(fd, F_GETFD) != -1) continue;
        // The lowest free number is this one when the lower ones are open,
        // which the order of this loop makes sure of.
        const int null = ::open("/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY);
        if (null < 0) continue;
        if (null != fd) {
            ::dup2(null, fd);
            ::close(null);
        }
    }
}

void set_console_output_utf8() {}

}  // namespace qvplat
