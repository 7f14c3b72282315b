#pragma once
// One look at the system for a stretch of work on one thread.
//
// While a SystemLook lives on a thread, the simulated machine checks its
// files for changes once, at that thread's first query, and answers the
// later ones from what it saw then: a request that asks the system many
// small questions pays for the files once. Changes the thread makes itself are seen at once; changes by other
// threads and processes show after the look. Looks nest; the outermost
// counts. On a real PC each query asks the system itself. Callers may keep
// other per-look answers by the look's number (the data folder, made once).
#include <cstdint>

namespace qvplat {

class SystemLook {
public:
    SystemLook();
    ~SystemLook();
    SystemLook(const SystemLook&) = delete;
    SystemLook& operator=(const SystemLook&) = delete;
};

// The number of this thread's current outermost look, never reused on the
// thread; 0 outside any look.
std::uint64_t current_system_look();

}  // namespace qvplat
