/*
 * Counts, for each thread, the tray locks it holds, and aborts a debug build when one is taken out
 * of order. The main lock comes first, then at most one inner lock, which may also be taken alone.
 */
#include "tray/lock_rank.h"

#include <cstdio>
#include <cstdlib>

#include "common/process/tray_shared.h"

namespace qv {
namespace {

thread_local int main_held = 0;
thread_local int inner_held = 0;

[[maybe_unused]] void violation(const char* what) {
    std::fprintf(stderr, "lock order violated: %s\n", what);
    std::abort();
}

}  // namespace

void lock_rank_enter(LockRank rank) {
#ifndef NDEBUG
    if (rank == LockRank::main) {
        if (inner_held > 0) violation("tray main lock taken while an inner lock is held");
        if (main_held > 0) violation("tray main lock taken twice by one thread");
    } else if (inner_held > 0) {
        violation("two inner tray locks held at once");
    }
#endif
    // The counts are kept with NDEBUG too; only the tests above are left out.
    if (rank == LockRank::main)
        ++main_held;
    else
        ++inner_held;
}

void lock_rank_leave(LockRank rank) {
    if (rank == LockRank::main)
        --main_held;
    else
        --inner_held;
}

MainLock::MainLock() {
    // Checked before lock() so that a forbidden take is reported rather than left waiting there.
    lock_rank_enter(LockRank::main);
    tray_main_lock().lock();
}

MainLock::~MainLock() {
    tray_main_lock().unlock();
    lock_rank_leave(LockRank::main);
}

}  // namespace qv
