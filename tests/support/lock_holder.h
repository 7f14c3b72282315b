#pragma once
// Holds a lock file from another process (a forked child) until destroyed.
#include <sys/types.h>

#include <filesystem>
#include <string>

namespace qvtest {

class LockHolder {
public:
    LockHolder(const std::filesystem::path& folder, const std::string& name);
    ~LockHolder();
    LockHolder(const LockHolder&) = delete;
    LockHolder& operator=(const LockHolder&) = delete;
    // The child took the lock.
    bool held() const { return held_; }
    // Lets the child release the lock and end; waits for it. Idempotent.
    void release();

private:
    pid_t pid_ = -1;
    int release_fd_ = -1;
    bool held_ = false;
};

}  // namespace qvtest
