#pragma once
// The transition lock: "sender-transition.lock" in the data folder, opened
// without any sharing for the length of one Start or Stop step. It serialises
// the read-check-write steps on the stop generation and the resume files
// between every tray process of the user, and is re-entrant within a thread.
// Where the tray main lock is needed too, that one is taken first.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace qv {

struct TransitionLock {
    bool locked = false;
    std::uint32_t error = 0;  // error number of the last failed open; 0 when locked
};

// Takes the lock for `folder`, retrying every 2 ms on access denied and
// sharing or lock violations until timeout_ms (0: one attempt). A thread that
// holds it for another folder gets error 87 at once.
TransitionLock take_transition_lock(const std::filesystem::path& folder, std::uint32_t timeout_ms);
// Releases one level held by this thread.
void release_transition_lock();
// How deeply this thread holds the lock (0 when it does not).
int transition_lock_depth();

// "", "nested", "denied", "busy" or "path".
std::string transition_lock_word(const TransitionLock& lock);
// The 409 body of a Start refused for the lock.
std::string transition_lock_error_json(std::string_view word);

// Scope-bound holder: releases on every way out.
class TransitionLockHold {
public:
    TransitionLockHold(const std::filesystem::path& folder, std::uint32_t timeout_ms)
        : lock_(take_transition_lock(folder, timeout_ms)) {}
    ~TransitionLockHold() { release(); }
    TransitionLockHold(const TransitionLockHold&) = delete;
    TransitionLockHold& operator=(const TransitionLockHold&) = delete;
    bool locked() const { return lock_.locked; }
    const TransitionLock& result() const { return lock_; }
    void release() {
        if (lock_.locked) release_transition_lock();
        lock_.locked = false;
    }

private:
    TransitionLock lock_;
};

}  // namespace qv
