/*
 * Forks a child that takes the lock and then waits on a pipe, so the lock is held outside the
 * test's own process. One pipe reports whether the lock was taken; closing the write end of the
 * other lets the child end.
 */
#include "tests/support/lock_holder.h"

#include <sys/wait.h>
#include <unistd.h>

#include "common/files/lock_file.h"

namespace qvtest {

LockHolder::LockHolder(const std::filesystem::path& folder, const std::string& name) {
    int ready[2], release[2];
    if (::pipe(ready) != 0) return;
    if (::pipe(release) != 0) {
        ::close(ready[0]);
        ::close(ready[1]);
        return;
    }
    pid_ = ::fork();
    // The child closes its own copy of the release pipe's write end, or its read would never see
    // the end.
    if (pid_ == 0) {
        ::close(ready[0]);
        ::close(release[1]);
        qv::LockFile lock = qv::open_lock_file(folder, name, 0);
        char c = lock.held() ? 'y' : 'n';
        (void)!::write(ready[1], &c, 1);
        (void)!::read(release[0], &c, 1);  // returns when the parent closes its end
        ::_exit(0);
    }
    ::close(ready[1]);
    ::close(release[0]);
    release_fd_ = release[1];
    char c = 0;
    // Blocks until the child has tried the lock, so held() is settled once the constructor
    // returns.
    held_ = pid_ > 0 && ::read(ready[0], &c, 1) == 1 && c == 'y';
    ::close(ready[0]);
}

LockHolder::~LockHolder() { release(); }

void LockHolder::release() {
    if (release_fd_ >= 0) ::close(release_fd_);
    release_fd_ = -1;
    // A pid of -1 would make waitpid wait for any child of the test.
    if (pid_ > 0) {
        int st = 0;
        ::waitpid(pid_, &st, 0);
    }
    pid_ = -1;
}

}  // namespace qvtest
