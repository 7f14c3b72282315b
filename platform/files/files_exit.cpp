#include "platform/files/files_exit.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <vector>

namespace qvplat::detail {
namespace {

struct Noted {
    int fd;
    pid_t owner;  // a forked child inherits the list, not the files' fate
    std::filesystem::path path;
};

struct Open {
    std::mutex lock;
    std::vector<Noted> files;
};

// Never destroyed: a file that a static object closes while the process
// ends still finds the list.
Open& open_files() {
    union Kept {
        Open o;
        Kept() : o() {}
        ~Kept() {}
    };
    static Kept kept;
    return kept.o;
}

bool still_named(int fd, const std::filesystem::path& path) {
    struct stat mine, now;
    return fstat(fd, &mine) == 0 && lstat(path.c_str(), &now) == 0 && mine.st_dev == now.st_dev &&
           mine.st_ino == now.st_ino;
}

}  // namespace

void note_delete_on_close(int fd, const std::filesystem::path& path) {
    Open& o = open_files();
    std::lock_guard hold(o.lock);
    o.files.push_back({fd, ::getpid(), path});
}

void forget_delete_on_close(int fd) {
    Open& o = open_files();
    std::lock_guard hold(o.lock);
    std::erase_if(o.files, [fd](const Noted& f) { return f.fd == fd; });
}

void remove_delete_on_close_names() {
    Open& o = open_files();
    std::lock_guard hold(o.lock);
    const pid_t self = ::getpid();
    for (const Noted& f : o.files)
        if (f.owner == self && still_named(f.fd, f.path)) ::unlink(f.path.c_str());
    o.files.clear();
}

}  // namespace qvplat::detail
