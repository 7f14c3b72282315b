#pragma once
// The service control manager: connecting to it and querying services.
// Answers come from the machine's service table at the time of each call.
#include <cstdint>
#include <optional>
#include <string_view>

#include "platform/error.h"

namespace qvplat {

// Service states, with the numbers the service manager uses.
enum class ServiceState : std::uint32_t {
    stopped = 1,
    start_pending = 2,
    stop_pending = 3,
    running = 4,
    continue_pending = 5,
    pause_pending = 6,
    paused = 7,
};

// What opening and querying one service gave.
struct ServiceQuery {
    enum class Open {
        ok,              // opened with query-status access
        does_not_exist,  // no such service (ERROR_SERVICE_DOES_NOT_EXIST)
        failed,          // another failure, see open_error
    };
    Open open = Open::failed;
    Err open_error = Err::ok;
    bool status_ok = false;  // the status query succeeded (only when opened)
    ServiceState state = ServiceState::stopped;
};

// A connection to the service manager with connect access.
class ServiceManager {
public:
    // nullopt when the service manager cannot be opened; err tells why.
    static std::optional<ServiceManager> connect(Err* err = nullptr);

    // Opens the named service (names compare without regard to ASCII case),
    // queries its status and closes it.
    ServiceQuery query(std::string_view name) const;

private:
    ServiceManager() = default;
};

}  // namespace qvplat
