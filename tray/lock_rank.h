#pragma once
// Lock order of the tray: the tray main lock first; while it is held, at most
// one of the inner locks (the spawn lock, the child lock, the sender session
// lock, the unknown-sender lock). Nothing takes the main lock while it holds
// an inner one. Debug builds check the order on every take and abort on a
// violation, so a deadlock this design invites shows up in the first test
// that walks into it.
#include <mutex>

namespace qv {

enum class LockRank { main, inner };

// Called just before a lock of that rank is taken and just after it is given back.
void lock_rank_enter(LockRank rank);
void lock_rank_leave(LockRank rank);

// A mutex of the inner rank.
class InnerMutex {
public:
    void lock() {
        lock_rank_enter(LockRank::inner);
        m_.lock();
    }
    void unlock() {
        m_.unlock();
        lock_rank_leave(LockRank::inner);
    }

private:
    std::mutex m_;
};

// Holds the tray main lock (common/process/tray_shared.h) with the rank check.
class MainLock {
public:
    MainLock();
    ~MainLock();
    MainLock(const MainLock&) = delete;
    MainLock& operator=(const MainLock&) = delete;
};

}  // namespace qv
