/*
 * Turns an exclusively opened file into a lock between processes and threads, with a depth count
 * per thread for nested use. The first take opens the file and keeps the handle, further takes of
 * the same folder by that thread just count up, and the release that brings the count to 0 closes
 * the handle. Every successful take therefore needs one release on the same thread. The last two
 * functions turn a failed take into a word and that word into the reply text.
 */
#include "tray/resume/transition_lock.h"

#include <chrono>
#include <thread>

#include "common/json/json_quote.h"
#include "platform/system/clock.h"
#include "platform/files/files.h"

namespace qv {

namespace fs = std::filesystem;
using qvplat::Err;

namespace {

struct ThreadLock {
    int depth = 0;
    qvplat::File handle;
    fs::path folder;
};

// Per thread, so a second thread of the same process has to open the file itself and is kept out
// like another process.
thread_local ThreadLock this_thread_lock;

}  // namespace

TransitionLock take_transition_lock(const fs::path& folder, std::uint32_t timeout_ms) {
    ThreadLock& t = this_thread_lock;
    if (t.depth > 0) {
        // The folder is compared as text, so another spelling of the same folder counts as a
        // different one and is refused.
        if (folder.native() == t.folder.native()) {
            ++t.depth;
            return {true, 0};
        }
        return {false, static_cast<std::uint32_t>(Err::invalid_parameter)};
    }
    const fs::path path = folder / "sender-transition.lock";
    const std::uint64_t start = qvplat::tick_count_ms();
    for (;;) {
        qvplat::File f;
        // An empty folder would make the path relative to the current directory; it fails as a
        // missing path instead, which is not retried.
        const Err e = folder.empty()
                          ? Err::path_not_found
                          : qvplat::open_file(path, {qvplat::file_access::read, qvplat::file_share::none,
                                                     qvplat::Disposition::open_always, 0},
                                              f);
        if (e == Err::ok) {
            t.handle = std::move(f);
            t.depth = 1;
            t.folder = folder;
            return {true, 0};
        }
        // Access denied is retried too, because Windows also reports it briefly for a file that is
        // waiting to be deleted.
        const bool retry = e == Err::sharing_violation || e == Err::lock_violation || e == Err::access_denied;
        // The deadline is checked after the open, so even an expired timeout gets one attempt.
        if (!retry || qvplat::tick_count_ms() >= start + timeout_ms) return {false, static_cast<std::uint32_t>(e)};
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

void release_transition_lock() {
    ThreadLock& t = this_thread_lock;
    if (t.depth <= 0) return;
    if (--t.depth == 0) t.handle.close();
}

int transition_lock_depth() { return this_thread_lock.depth; }

std::string transition_lock_word(const TransitionLock& lock) {
    if (lock.locked) return {};
    switch (lock.error) {
    case 87: return "nested";
    case 5: return "denied";
    case 32:
    case 33:
    // An unlocked result with no error number, such as a default-constructed one, reads as busy.
    case 0: return "busy";
    default: return "path";
    }
}

std::string transition_lock_error_json(std::string_view word) {
    std::string code;
    std::string error;
    if (word == "denied") {
        code = "lock_denied";
        error = "Windows denies Quorvane access to sender-transition.lock in %LOCALAPPDATA%\\Quorvane. Check that "
                "file's permissions or your security software, then press Start again. Your last Stop stays in force.";
    } else if (word == "path" || word == "nested") {
        code = "lock_path";
        error = "Quorvane can't open sender-transition.lock in %LOCALAPPDATA%\\Quorvane. Make sure that folder "
                "exists and can be written, then press Start again. Your last Stop stays in force.";
    } else {
        // Any other word, the empty one included, ends here.
        code = "busy";
        error = "Quorvane is still finishing a Start or Stop, or another program has sender-transition.lock open in "
                "%LOCALAPPDATA%\\Quorvane. Try Start again in a moment. If it keeps happening, close programs that "
                "scan that folder (backup, sync or antivirus) or restart this PC. Your last Stop stays in force.";
    }
    return "{\"code\":\"" + code + "\",\"error\":" + json_quote(error) + "}";
}

}  // namespace qv
