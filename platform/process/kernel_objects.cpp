/*
 * Provides events and mutexes, both named ones shared between processes and unnamed ones private
 * to this process, behind the movable KernelHandle. A named object lives in a session folder as a
 * state file, which holds one fixed record, and a folder with one locked file per holder. Creating
 * or opening it sweeps the files of dead holders, checks or writes the record and adds a holder.
 * Waits and state changes then read and rewrite the record under the folder's guard lock. When the
 * last holder goes, the state is removed with it. An unnamed object uses a mutex and condition
 * variable instead.
 */
#include "platform/process/kernel_objects.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>
#include <utility>

#include "platform/fault.h"
#include "platform/files/private_folder.h"
#include "platform/process/process.h"
#include "platform/system/standin_cpu.h"
#include "platform/unique_fd.h"

namespace qvplat {
namespace kernel_detail {

// The values are written into the state file and compared by other processes, so renumbering them
// would make existing objects look like the wrong kind.
enum class Kind : std::uint32_t { mutex = 1, event = 2 };

// What a KernelHandle calls into. It checks kind and access before it calls, so set_state is
// reached just for events and release just for mutexes, and the implementations don't check again.
struct Object {
    explicit Object(std::string n, Kind k) : name(std::move(n)), kind(k) {}
    virtual ~Object() = default;
    virtual Err set_state(bool on) = 0;
    virtual Err release() = 0;
    virtual WaitResult wait(std::chrono::milliseconds timeout) = 0;
    virtual bool owned_by_current_user() const = 0;

    // The name as the caller gave it, prefix included; empty for a private object.
    std::string name;
    Kind kind;
};

}  // namespace kernel_detail

namespace {

namespace fs = std::filesystem;
using kernel_detail::Kind;
using kernel_detail::Object;
using Clock = std::chrono::steady_clock;

// Counted in bytes over the whole name, including a "Local\" or "Global\" prefix.
constexpr std::size_t max_name_length = 260;
// Longest sleep between two looks at a watched state file, and so roughly the delay before a dead
// mutex owner is noticed.
constexpr auto poll_slice = std::chrono::milliseconds(50);

// ---- small helpers -------------------------------------------------------

int flock_retry(int fd, int op) {
    int rc;
    do {
        // A signal can interrupt a blocking flock; without the retry that would pass for a failure
        // to lock. On return errno still belongs to the last attempt, which handle_alive relies
        // on.
        rc = ::flock(fd, op);
    } while (rc != 0 && errno == EINTR);
    return rc;
}

// Cut to 63 bytes so that the text fits StateRecord::user with its terminator. A longer name would
// be stored shortened and then never compare equal to itself.
std::string current_user() {
    if (const char* u = std::getenv("QV_SIM_USER"); u != nullptr && *u != '\0') return std::string(u).substr(0, 63);
    return std::to_string(::geteuid());
}

// The session's folder as plain text: the state poll's check for a Sender's
// event builds it on every poll, and path objects cost more than the lstat.
std::string base_folder_text(std::string_view session_part) {
    std::string out;
    if (const char* sim = std::getenv("QUORVANE_SIM"); sim != nullptr && *sim != '\0') {
        out = sim;
        out += "/state/kernel/";
    } else if (const char* xdg = std::getenv("XDG_RUNTIME_DIR"); xdg != nullptr && xdg[0] == '/') {
        // A relative XDG_RUNTIME_DIR is passed over, since it would give processes with different
        // working directories different objects. Every branch ends in "/kernel/", which
        // ensure_session_folder counts on when it walks up two parents.
        out = xdg;
        out += "/quorvane/kernel/";
    } else {
        out = "/tmp/quorvane-" + std::to_string(::geteuid()) + "/kernel/";
    }
    out += session_part;
    return out;
}

fs::path base_folder(std::string_view session_part) { return fs::path(base_folder_text(session_part)); }

// Makes the session folder: the parts above "kernel" as ordinary folders, the
// per-user ones private.
Err ensure_session_folder(const fs::path& folder) {
    // For ".../kernel/1" this gives ".../kernel" and then the folder above it. Each level must
    // exist before the next is made, so the first error ends the work.
    const fs::path kernel = folder.parent_path();
    const fs::path top = kernel.parent_path();
    Err e = Err::ok;
    if (top.filename().string().rfind("quorvane-", 0) == 0 && top.parent_path() == "/tmp") {
        e = ensure_private_folder(top);  // shared /tmp: must be ours
    } else {
        e = ensure_folder_chain(top);
    }
    if (e != Err::ok) return e;
    e = ensure_private_folder(kernel);
    if (e != Err::ok) return e;
    return ensure_private_folder(folder);
}

// A name split into its session folder and the file stem of the object.
struct Location {
    fs::path folder;
    std::string stem;
};

// The session folder and file stem of a name, as plain text.
Err locate_text(std::string_view name, std::string& folder, std::string& stem) {
    std::string session = std::to_string(current_session_id());
    std::string_view rest = name;
    // The prefix match is case-sensitive. "Global\" swaps the session number for the word
    // "global", which no number can equal, so global and per-session objects never share a folder.
    if (rest.rfind("Local\\", 0) == 0) {
        rest.remove_prefix(6);
    } else if (rest.rfind("Global\\", 0) == 0) {
        rest.remove_prefix(7);
        session = "global";
    }
    // A bare prefix such as "Local\" leaves nothing to name a file by and is refused like an empty
    // name.
    if (rest.empty() || name.size() > max_name_length) return Err::invalid_parameter;
    if (rest.find('\\') != std::string_view::npos) return Err::path_not_found;
    stem.clear();
    for (unsigned char c : rest) {
        // A dot is kept except at the start, so a stem can't be "." or ".." or a hidden file like
        // the guard. A slash is escaped too, which keeps the object inside its folder.
        const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
                           c == '-' || (c == '.' && !stem.empty());
        if (plain) {
            stem += static_cast<char>(c);
        } else {
            static const char hex[] = "0123456789ABCDEF";
            // Each other byte becomes '%' and two hex digits: "Global\App:1" gives the stem
            // "App%3A1". As '%' itself turns into "%25", two different names can't end up with the
            // same stem.
            stem += '%';
            stem += hex[c >> 4];
            stem += hex[c & 15];
        }
    }
    folder = base_folder_text(session);
    return Err::ok;
}

fs::path state_path_of(const Location& loc) { return loc.folder / (loc.stem + ".state"); }
fs::path handles_dir_of(const Location& loc) { return loc.folder / (loc.stem + ".handles"); }

// An exclusive lock on the session's guard file for one operation.
class Guard {
public:
    // The lock belongs to this open of the file, so it also shuts out other threads of the same
    // process, and it ends when fd_ closes. It isn't recursive: a thread that makes a second Guard
    // for the same folder waits for itself forever.
    explicit Guard(const fs::path& folder) {
        fd_ = UniqueFd(::open((folder / ".guard").c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
        if (fd_.ok() && flock_retry(fd_.get(), LOCK_EX) != 0) fd_.reset();
    }
    bool ok() const { return fd_.ok(); }

private:
    UniqueFd fd_;
};

// The object's shared state, stored as one fixed record.
struct StateRecord {
    // The record goes to disk byte for byte: eight 4-byte fields, then 48 and 64 bytes of text,
    // 144 in all without padding. A change of layout needs a new version, because processes
    // sharing the object must agree on it.
    char magic[4] = {'Q', 'V', 'K', 'O'};
    std::uint32_t version = 1;
    std::uint32_t kind = 0;
    std::uint32_t manual_reset = 0;
    std::uint32_t signalled = 0;
    std::uint32_t recursion = 0;
    std::uint32_t owner_pid = 0;
    std::uint32_t owner_tid = 0;
    // Handle id of the mutex owner, which is also the name of its lock file. Waiters probe that
    // file to learn whether the owner still lives.
    char owner_handle[48] = {};
    char user[64] = {};
};

// Fills a local copy first, so `out` is untouched on failure. A short file, for example one just
// created and still empty, counts as unreadable. The texts are terminated here because they are
// later used as C strings.
bool read_state(int fd, StateRecord& out) {
    StateRecord r;
    const ssize_t n = ::pread(fd, &r, sizeof r, 0);
    if (n != static_cast<ssize_t>(sizeof r) || std::memcmp(r.magic, "QVKO", 4) != 0 || r.version != 1) return false;
    r.owner_handle[sizeof r.owner_handle - 1] = '\0';
    r.user[sizeof r.user - 1] = '\0';
    out = r;
    return true;
}

bool write_state(int fd, const StateRecord& r) {
    return ::pwrite(fd, &r, sizeof r, 0) == static_cast<ssize_t>(sizeof r);
}

// Whether a handle lock file is held by a live handle. A file that nobody
// locks is left by a holder that ended; `sweep` removes it.
bool handle_alive(const fs::path& file, bool sweep) {
    UniqueFd fd(::open(file.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW));
    if (!fd.ok()) return false;
    // The probe opens the file anew, so it conflicts even with a lock held by this same process.
    // EWOULDBLOCK means a live holder; any other error counts as dead.
    if (flock_retry(fd.get(), LOCK_EX | LOCK_NB) != 0) return errno == EWOULDBLOCK;
    if (sweep) ::unlink(file.c_str());
    return false;
}

// Counts the live handles of an object, removing the files of dead ones.
int sweep_handles(const fs::path& dir) {
    // A missing folder gives 0, the same as an object without holders. Call with the guard held:
    // attach creates its file before locking it, and a sweep in between would delete the file of a
    // new holder.
    DIR* d = ::opendir(dir.c_str());
    if (d == nullptr) return 0;
    int live = 0;
    while (const dirent* e = ::readdir(d)) {
        if (e->d_name[0] == '.') continue;
        if (handle_alive(dir / e->d_name, true)) ++live;
    }
    ::closedir(d);
    return live;
}

// Process id and counter keep ids apart within and between running processes; the clock part tells
// a reused process id from a file left behind. The longest id is 10 + 1 + 20 + 1 + 10 = 42
// characters, which fits owner_handle with its terminator.
std::string new_handle_id() {
    static std::atomic<std::uint64_t> counter{0};
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
    return std::to_string(::getpid()) + "-" + std::to_string(counter.fetch_add(1)) + "-" + std::to_string(ns % 1000000007);
}

// ---- named objects -------------------------------------------------------

class NamedObject final : public Object {
public:
    NamedObject(std::string name, Kind kind, Location loc) : Object(std::move(name), kind), loc_(std::move(loc)) {}

    // Takes the guard itself, so an object that is still attached must not be destroyed by code
    // that already holds that guard. A failed attach or an explicit detach_locked leaves
    // handle_file_ empty, and then nothing is locked here.
    ~NamedObject() override {
        if (handle_file_.empty()) return;
        Guard g(loc_.folder);
        detach_locked(g.ok());
    }

    fs::path state_path() const { return state_path_of(loc_); }
    fs::path handles_dir() const { return handles_dir_of(loc_); }

    // Under the guard: drops this holder; the last one removes the object.
    void detach_locked(bool may_sweep = true) {
        if (!handle_file_.empty()) ::unlink(handle_file_.c_str());
        handle_file_.clear();
        handle_fd_.reset();
        state_fd_.reset();
        // Its own lock file is already gone, so the count covers just the other holders. Without
        // the guard the sweep is skipped; a later create or open clears up what is left.
        if (may_sweep && sweep_handles(handles_dir()) == 0) {
            ::unlink(state_path().c_str());
            ::rmdir(handles_dir().c_str());
        }
    }

    // Under the guard: adds this holder's lock file and opens the state.
    Err attach() {
        if (::mkdir(handles_dir().c_str(), 0700) != 0 && errno != EEXIST) return err_from_errno(errno);
        handle_id_ = new_handle_id();
        handle_file_ = handles_dir() / handle_id_;
        // The open descriptor carries the lock that marks this holder as alive. O_CLOEXEC keeps it
        // out of programs started by exec, which would otherwise hold the lock on after this
        // process has ended.
        handle_fd_ = UniqueFd(::open(handle_file_.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
        if (!handle_fd_.ok()) {
            const Err e = err_from_errno(errno);
            handle_file_.clear();
            return e;
        }
        Err e = Err::ok;
        if (flock_retry(handle_fd_.get(), LOCK_EX | LOCK_NB) != 0) {
            e = err_from_errno(errno);
        } else {
            // A new object gets an empty state file here. The caller must write the record before
            // it gives up the guard, or others would fail to read it.
            state_fd_ = UniqueFd(::open(state_path().c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
            if (!state_fd_.ok()) e = err_from_errno(errno);
        }
        // Undoes the half-made holder without a sweep, so the state and the other holders' files
        // stay as they were.
        if (e != Err::ok) detach_locked(false);
        return e;
    }

    int state_fd() const { return state_fd_.get(); }
    const std::string& handle_id() const { return handle_id_; }

    Err set_state(bool on) override {
        Guard g(loc_.folder);
        StateRecord r;
        if (!g.ok() || !read_state(state_fd_.get(), r)) return Err::io_error;
        // The write is also the wake-up call, since waiters in any process watch the file for
        // changes. An auto-reset event stays set until one of them clears it in try_acquire.
        r.signalled = on ? 1 : 0;
        return write_state(state_fd_.get(), r) ? Err::ok : Err::io_error;
    }

    Err release() override {
        Guard g(loc_.folder);
        StateRecord r;
        if (!g.ok() || !read_state(state_fd_.get(), r)) return Err::io_error;
        // Ownership is per thread: another thread of the owning process is refused, even through
        // the same handle.
        if (r.recursion == 0 || r.owner_pid != static_cast<std::uint32_t>(::getpid()) ||
            r.owner_tid != current_thread_id()) {
            return Err::access_denied;  // the caller does not own it
        }
        // Each successful wait needs its own release. With recursion at 2, the first call leaves 1
        // and keeps the owner; the second frees the mutex.
        if (--r.recursion == 0) {
            r.owner_pid = 0;
            r.owner_tid = 0;
            std::memset(r.owner_handle, 0, sizeof r.owner_handle);
        }
        return write_state(state_fd_.get(), r) ? Err::ok : Err::io_error;
    }

    WaitResult wait(std::chrono::milliseconds timeout) override {
        const bool forever = timeout == wait_infinite;
        const auto deadline = forever ? Clock::time_point::max() : Clock::now() + std::max(timeout, std::chrono::milliseconds(0));
        WaitResult first = try_acquire();
        if (first != WaitResult::timeout || timeout <= std::chrono::milliseconds(0)) return first;
        // Changes to the state file wake the wait (the watch is in place before
        // the next look, so no change is missed); a slice bounds it so that an
        // owner that died (which changes nothing) is noticed too.
        UniqueFd notify(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
        // If the watch can't be set up, the wait falls back to plain polling every 5 ms.
        if (notify.ok() && ::inotify_add_watch(notify.get(), state_path().c_str(), IN_MODIFY) < 0) notify.reset();
        for (;;) {
            const WaitResult r = try_acquire();
            if (r != WaitResult::timeout) return r;
            const auto now = Clock::now();
            if (now >= deadline) return WaitResult::timeout;
            auto slice = notify.ok() ? poll_slice : std::chrono::milliseconds(5);
            if (!forever) {
                // Rounded up, because 0.3 ms left would otherwise become a poll of 0 ms and the
                // loop would spin until the deadline.
                slice = std::min(slice, std::chrono::ceil<std::chrono::milliseconds>(deadline - now));
            }
            if (notify.ok()) {
                pollfd p{notify.get(), POLLIN, 0};
                if (::poll(&p, 1, static_cast<int>(slice.count())) > 0) {
                    char buf[4096];
                    // Drains all queued change notices; the descriptor is non-blocking, so the
                    // loop ends when none remain. Notices left unread would make the next poll
                    // return at once.
                    while (::read(notify.get(), buf, sizeof buf) > 0) {
                    }
                }
            } else {
                std::this_thread::sleep_for(slice);
            }
        }
    }

    bool owned_by_current_user() const override {
        if (fault::hit("kernel.foreign_owner", name)) return false;
        Guard g(loc_.folder);
        StateRecord r;
        return g.ok() && read_state(state_fd_.get(), r) && current_user() == r.user;
    }

private:
    // One look at the state under the guard: takes the signal or the mutex
    // when it can (timeout: not yet).
    WaitResult try_acquire() {
        const StandInWork simulated(StandIn::system);
        Guard g(loc_.folder);
        StateRecord r;
        if (!g.ok() || !read_state(state_fd_.get(), r)) return WaitResult::failed;
        if (kind == Kind::event) {
            if (r.signalled == 0) return WaitResult::timeout;
            // An auto-reset event is consumed by the waiter that sees it. Test and clear happen
            // under one guard, so one set lets a single waiter through.
            if (r.manual_reset == 0) {
                r.signalled = 0;
                if (!write_state(state_fd_.get(), r)) return WaitResult::failed;
            }
            return WaitResult::signalled;
        }
        const auto pid = static_cast<std::uint32_t>(::getpid());
        const auto tid = current_thread_id();
        WaitResult result = WaitResult::signalled;
        // The owning thread may take the mutex again, also through another handle. owner_handle
        // keeps naming the handle that took it first.
        if (r.recursion > 0 && r.owner_pid == pid && r.owner_tid == tid) {
            ++r.recursion;
        } else {
            if (r.recursion > 0) {
                // The mutex counts as held for as long as the lock file of the owner's handle is
                // locked. Once that handle is closed or its process ends, the next waiter gets the
                // mutex with the result "abandoned" and owns it just as after a normal wait.
                if (handle_alive(handles_dir() / r.owner_handle, false)) return WaitResult::timeout;
                result = WaitResult::abandoned;
            }
            r.recursion = 1;
            r.owner_pid = pid;
            r.owner_tid = tid;
            // Cleared first so that a shorter id leaves no tail of the old one; copying at most 47
            // bytes keeps the terminator.
            std::memset(r.owner_handle, 0, sizeof r.owner_handle);
            std::memcpy(r.owner_handle, handle_id_.data(), std::min(handle_id_.size(), sizeof r.owner_handle - 1));
        }
        return write_state(state_fd_.get(), r) ? result : WaitResult::failed;
    }

    Location loc_;
    std::string handle_id_;
    // Empty while no holder is registered; the destructor uses this to tell whether there is
    // anything to undo.
    fs::path handle_file_;
    UniqueFd handle_fd_;
    UniqueFd state_fd_;
};

// ---- private objects -----------------------------------------------------

class PrivateObject final : public Object {
public:
    PrivateObject(Kind kind, bool manual, bool signalled) : Object({}, kind), manual_(manual), signalled_(signalled) {}

    Err set_state(bool on) override {
        {
            std::lock_guard lock(mutex_);
            signalled_ = on;
        }
        // Wakes every waiter, but for an auto-reset event the first to get the lock clears the
        // flag, and the rest find it unset and sleep on.
        cv_.notify_all();
        return Err::ok;
    }

    Err release() override {
        {
            std::lock_guard lock(mutex_);
            if (recursion_ == 0 || owner_ != std::this_thread::get_id()) return Err::access_denied;
            if (--recursion_ == 0) owner_ = {};
        }
        cv_.notify_all();
        return Err::ok;
    }

    WaitResult wait(std::chrono::milliseconds timeout) override {
        std::unique_lock lock(mutex_);
        // Checked with the lock held, both before sleeping and after each wake-up, so a zero or
        // negative timeout still takes an object that is free right now.
        auto ready = [&] {
            if (kind == Kind::event) return signalled_;
            return recursion_ == 0 || owner_ == std::this_thread::get_id();
        };
        if (timeout == wait_infinite) {
            cv_.wait(lock, ready);
        } else if (!cv_.wait_for(lock, std::max(timeout, std::chrono::milliseconds(0)), ready)) {
            return WaitResult::timeout;
        }
        if (kind == Kind::event) {
            if (!manual_) signalled_ = false;
        } else {
            // For a thread that already owns the mutex this changes nothing but the count, which
            // release has to bring back to 0.
            owner_ = std::this_thread::get_id();
            ++recursion_;
        }
        return WaitResult::signalled;
    }

    bool owned_by_current_user() const override { return true; }

    // Takes no lock, so call it before the object is handed to any other thread.
    void take_initial_ownership() {
        owner_ = std::this_thread::get_id();
        recursion_ = 1;
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    bool manual_;
    bool signalled_;
    std::thread::id owner_;
    unsigned recursion_ = 0;
};

// Open passes the kind alone. The other fields describe a new object and are ignored when the name
// already exists.
struct CreateSpec {
    Kind kind;
    bool manual = false;
    bool signalled = false;
    bool owned = false;
};

}  // namespace

// Builds handles for the functions below.
struct KernelAccess {
    static KernelHandle make(std::shared_ptr<Object> obj, unsigned access) {
        KernelHandle h;
        h.object_ = std::move(obj);
        h.access_ = access;
        return h;
    }
};

namespace {

// Create (create = true) or open a named object.
Err create_or_open(std::string_view name, bool create, const CreateSpec& spec, unsigned access, KernelHandle& out) {
    const StandInWork simulated(StandIn::system);
    // Must come before the guard is taken: `out` may hold the last reference to an object in the
    // same folder, whose destructor locks that guard itself.
    out.close();
    std::string folder, stem;
    Err e = locate_text(name, folder, stem);
    if (e != Err::ok) return e;
    // A name whose handle folder was never made has never had a holder:
    // nothing to find, and nothing to sweep under the guard. Answered
    // without a lock, since an object is made visible by its handle folder.
    if (!create) {
        // Has to be spelled exactly as handles_dir_of builds it, or existing objects would be
        // reported as not found.
        const std::string handles = folder + '/' + stem + ".handles";
        struct stat st {};
        if (::lstat(handles.c_str(), &st) != 0 && errno == ENOENT) return Err::file_not_found;
    }
    Location loc{fs::path(std::move(folder)), std::move(stem)};
    e = ensure_session_folder(loc.folder);
    if (e != Err::ok) return e;
    Guard g(loc.folder);
    if (!g.ok()) return Err::io_error;

    // From here until return the guard is held, so the count can't change and two creators can't
    // both find the name free.
    const int live = sweep_handles(handles_dir_of(loc));
    if (live == 0) {
        // No holder: the name is free; a left-over state file belongs to an
        // object that ended with its last holder.
        ::unlink(state_path_of(loc).c_str());
        if (!create) return Err::file_not_found;
    } else {
        if (fault::hit("kernel.open.denied", name)) return Err::access_denied;
        UniqueFd state(::open(state_path_of(loc).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
        StateRecord r;
        if (!state.ok() || !read_state(state.get(), r)) return Err::io_error;
        // The name exists as the other kind, for example a mutex opened as an event. Kind and user
        // are checked before attach, so a refused caller never becomes a holder.
        if (r.kind != static_cast<std::uint32_t>(spec.kind)) return Err::invalid_handle;
        if (current_user() != r.user) return Err::access_denied;
    }
    auto obj = std::make_shared<NamedObject>(std::string(name), spec.kind, loc);
    e = obj->attach();
    if (e != Err::ok) return e;
    if (live == 0) {
        StateRecord r;
        r.kind = static_cast<std::uint32_t>(spec.kind);
        r.manual_reset = spec.manual ? 1 : 0;
        r.signalled = spec.signalled ? 1 : 0;
        const std::string user = current_user();
        std::memcpy(r.user, user.data(), std::min(user.size(), sizeof r.user - 1));
        // An initial owner is recorded just for a new mutex. A caller that gets already_exists
        // doesn't own it, whatever it asked for, and has to wait for it.
        if (spec.kind == Kind::mutex && spec.owned) {
            r.recursion = 1;
            r.owner_pid = static_cast<std::uint32_t>(::getpid());
            r.owner_tid = current_thread_id();
            const std::string& id = obj->handle_id();
            std::memcpy(r.owner_handle, id.data(), std::min(id.size(), sizeof r.owner_handle - 1));
        }
        if (::ftruncate(obj->state_fd(), 0) != 0 || !write_state(obj->state_fd(), r)) {
            // Detaches by hand while the guard is held. Left to the destructor, which runs before
            // `g` is released, it would try to lock the guard again and hang.
            obj->detach_locked();
            return Err::io_error;
        }
    }
    out = KernelAccess::make(std::move(obj), access);
    // already_exists is a success with a note: `out` holds a working handle to the existing
    // object.
    return (create && live > 0) ? Err::already_exists : Err::ok;
}

}  // namespace

// ---- handle --------------------------------------------------------------

KernelHandle::~KernelHandle() = default;
KernelHandle::KernelHandle(KernelHandle&&) noexcept = default;
KernelHandle& KernelHandle::operator=(KernelHandle&&) noexcept = default;

// Dropping the last reference to a named object removes its holder. A mutex still owned through it
// isn't released; the next waiter elsewhere gets it as abandoned.
void KernelHandle::close() {
    object_.reset();
    access_ = 0;
}

Err KernelHandle::set() {
    if (!object_ || object_->kind != Kind::event) return Err::invalid_handle;
    if ((access_ & kaccess::modify_state) == 0) return Err::access_denied;
    return object_->set_state(true);
}

Err KernelHandle::reset() {
    if (!object_ || object_->kind != Kind::event) return Err::invalid_handle;
    if ((access_ & kaccess::modify_state) == 0) return Err::access_denied;
    return object_->set_state(false);
}

// Needs no access right, unlike set and reset; owning the mutex is what the object itself checks.
Err KernelHandle::release() {
    if (!object_ || object_->kind != Kind::mutex) return Err::invalid_handle;
    return object_->release();
}

// A handle without the synchronize right fails at once, whatever the timeout.
WaitResult KernelHandle::wait(std::chrono::milliseconds timeout) {
    if (!object_ || (access_ & kaccess::synchronize) == 0) return WaitResult::failed;
    return object_->wait(timeout);
}

bool KernelHandle::owned_by_current_user() const {
    return object_ && (access_ & kaccess::read_control) != 0 && object_->owned_by_current_user();
}

const std::string& KernelHandle::name() const {
    // Gives an empty handle something lasting to refer to, since the method returns a reference.
    static const std::string none;
    return object_ ? object_->name : none;
}

// ---- creation ------------------------------------------------------------

Err create_event(std::string_view name, bool manual_reset, bool initially_set, KernelHandle& out) {
    // Without a name no other process can find the object, so it stays in memory and touches no
    // files.
    if (name.empty()) {
        out = KernelAccess::make(std::make_shared<PrivateObject>(Kind::event, manual_reset, initially_set), kaccess::all);
        return Err::ok;
    }
    return create_or_open(name, true, {Kind::event, manual_reset, initially_set, false}, kaccess::all, out);
}

Err create_mutex(std::string_view name, bool initially_owned, KernelHandle& out) {
    if (name.empty()) {
        auto obj = std::make_shared<PrivateObject>(Kind::mutex, false, false);
        if (initially_owned) obj->take_initial_ownership();
        out = KernelAccess::make(std::move(obj), kaccess::all);
        return Err::ok;
    }
    return create_or_open(name, true, {Kind::mutex, false, false, initially_owned}, kaccess::all, out);
}

Err open_event(std::string_view name, unsigned access, KernelHandle& out) {
    // Private objects can't be looked up, so an empty name is an error here, whereas the create
    // functions accept it.
    if (name.empty()) return Err::invalid_parameter;
    return create_or_open(name, false, {Kind::event}, access, out);
}

Err open_mutex(std::string_view name, unsigned access, KernelHandle& out) {
    if (name.empty()) return Err::invalid_parameter;
    return create_or_open(name, false, {Kind::mutex}, access, out);
}

unsigned current_session_id() {
    const char* s = std::getenv("QV_SIM_SESSION");
    if (s == nullptr || *s == '\0') return 1;
    char* end = nullptr;
    const unsigned long v = std::strtoul(s, &end, 10);
    // The whole text must be a number that fits 32 bits. "7" gives 7, while "7x" falls back to
    // session 1, the same as an unset variable.
    if (end == s || *end != '\0' || v > 0xFFFFFFFFul) return 1;
    return static_cast<unsigned>(v);
}

// Returns the path for the current session even when the folder could not be made, so a caller
// finds out when it uses the path.
std::filesystem::path kernel_object_folder() {
    const fs::path folder = base_folder(std::to_string(current_session_id()));
    ensure_session_folder(folder);
    return folder;
}

}  // namespace qvplat
