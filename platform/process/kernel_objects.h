#pragma once
// Named kernel objects: mutexes and events that several processes of one user
// share by name ("Local\QuorvaneTray", "Local\QuorvaneSenderStop", ...).
//
// Rules kept from the system the product was designed around:
// - names live per session: "Local\" names (and names without a prefix) of one
//   session are one namespace; the session id comes from QV_SIM_SESSION
//   (inherited by children, default 1); names are case-sensitive;
// - an object exists exactly while some live process holds a handle to it: the
//   last close, or the death of the last holder (a crash included), ends it;
// - creating a name that exists opens the existing object and reports
//   Err::already_exists with a valid handle; opening a missing name is
//   Err::file_not_found; a name held by an object of the other kind is
//   Err::invalid_handle;
// - objects carry their creator's identity and only that user may open them
//   (Err::access_denied for others); owned_by_current_user() tells whose it is
//   and needs a handle with read_control access (created handles have all);
// - events are manual-reset (stay signalled until reset) or auto-reset (one
//   successful wait consumes the signal); a mutex is owned by one thread at a
//   time, recursively, and a holder that ended leaves it abandoned;
// - an object without a name is private to the process.
//
// Backing: a folder per session, 0700, holding per object a small state file
// and one lock file per open handle (0600). A handle keeps an exclusive flock
// on its own lock file; a lock file nobody locks belongs to a handle whose
// process has ended and is swept away. Nothing outlives its holders.
//
// Folder: $QUORVANE_SIM/state/kernel/<session> when QUORVANE_SIM is set, else
// $XDG_RUNTIME_DIR/quorvane/kernel/<session>, else
// /tmp/quorvane-<uid>/kernel/<session>.
//
// User identity: QV_SIM_USER when set (tests play another user with it), else
// the numeric user id.
//
// Fault points (platform/fault.h), keyed by the full name as given:
//   kernel.open.denied:<name>   open and create of an existing object fail
//                               with access denied
//   kernel.foreign_owner:<name> owned_by_current_user() answers false
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "platform/error.h"

namespace qvplat {

namespace kaccess {
inline constexpr unsigned synchronize = 1;   // wait on it
inline constexpr unsigned modify_state = 2;  // set or reset an event, release a mutex
inline constexpr unsigned read_control = 4;  // read its owner (owned_by_current_user)
inline constexpr unsigned all = synchronize | modify_state | read_control;
}  // namespace kaccess

enum class WaitResult {
    signalled,  // the event was set / the mutex is now owned by the caller
    abandoned,  // the mutex is now owned by the caller; its last owner ended without releasing it
    timeout,
    failed,     // a handle without the access, or an i/o failure
};

// Wait without a time limit.
inline constexpr std::chrono::milliseconds wait_infinite = std::chrono::milliseconds::max();

namespace kernel_detail {
struct Object;
}

// A handle to a named (or private) mutex or event. Move-only; closing it
// (or the process ending) drops this holder.
class KernelHandle {
public:
    KernelHandle() = default;
    ~KernelHandle();
    KernelHandle(KernelHandle&&) noexcept;
    KernelHandle& operator=(KernelHandle&&) noexcept;
    KernelHandle(const KernelHandle&) = delete;
    KernelHandle& operator=(const KernelHandle&) = delete;

    bool valid() const { return object_ != nullptr; }
    explicit operator bool() const { return valid(); }
    void close();

    // Events: signal, unsignal. Needs modify_state access.
    Err set();
    Err reset();
    // Mutexes: give up one level of ownership; Err::access_denied when the
    // calling thread does not own it.
    Err release();

    // Waits until the event is signalled or the mutex can be owned.
    WaitResult wait(std::chrono::milliseconds timeout);

    // Whether the object was made by the current user. False when the owner
    // cannot be read, which includes a handle without read_control access.
    bool owned_by_current_user() const;

    const std::string& name() const;

private:
    friend struct KernelAccess;
    std::shared_ptr<kernel_detail::Object> object_;
    unsigned access_ = 0;
};

// Creates an event, or opens the one of that name (then reports
// Err::already_exists and the given options are ignored). An empty name
// makes a private event.
Err create_event(std::string_view name, bool manual_reset, bool initially_set, KernelHandle& out);
// Creates a mutex, or opens the one of that name (Err::already_exists). The
// calling thread owns a newly created mutex when initially_owned is true.
Err create_mutex(std::string_view name, bool initially_owned, KernelHandle& out);

// Opens an existing named object. Err::file_not_found when no live holder
// keeps it, Err::access_denied when it is another user's.
Err open_event(std::string_view name, unsigned access, KernelHandle& out);
Err open_mutex(std::string_view name, unsigned access, KernelHandle& out);

// The session id of this process (QV_SIM_SESSION, default 1).
unsigned current_session_id();

// The folder that holds this session's named objects (made on first use).
std::filesystem::path kernel_object_folder();

}  // namespace qvplat
