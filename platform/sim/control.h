#pragma once
// Building and changing the simulated machine: the API behind tests and the
// quorvane-sim tool. Changes go to state/ under the machine's lock, so every
// process of the machine sees them at its next query.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"
#include "platform/sim/machine.h"

namespace qvplat::sim {

// Creates folder (and state/, inbox/) and writes machine.json; removes any
// state, queued input and journal left from an earlier run.
Err write_machine(const std::filesystem::path& folder, const Machine& m);
// The same with a machine document as it stands. invalid_parameter when doc
// is not a JSON object; the processes refuse a document that
// validate_machine (platform/sim/validate.h) refuses.
Err write_machine_document(const std::filesystem::path& folder, const Json& doc);

// A machine in a fresh temporary folder, named by QUORVANE_SIM while it lives
// (children started meanwhile inherit it). The previous value of the variable
// comes back, and the folder is removed, when it is destroyed.
class TempMachine {
public:
    explicit TempMachine(const Machine& m = basic_machine());
    TempMachine(const TempMachine&) = delete;
    TempMachine& operator=(const TempMachine&) = delete;
    ~TempMachine();
    const std::filesystem::path& folder() const { return folder_; }

private:
    std::filesystem::path folder_;
    std::optional<std::string> previous_;
};

// Windows.
Err add_window(const Window& w, bool on_top = true);
Err update_window(const Window& w);          // replaces the window with the same handle
Err close_window(std::uint64_t hwnd);        // also clears it as foreground; file_not_found when absent
Err set_foreground(std::uint64_t hwnd);      // 0: no foreground window; file_not_found when absent
Err raise_window(std::uint64_t hwnd);        // to the top of the z-order

// Processes. end_process also closes the process's windows and sessions, in
// the same step.
Err start_process(const Process& p);
Err end_process(std::uint32_t pid);

// Services.
Err set_service(std::string_view name, ServiceState state);   // adds the service when new
Err set_service_faults(std::string_view name, bool open_denied, bool query_fails);
Err remove_service(std::string_view name);
Err set_service_manager_available(bool available);

// Devices.
Err set_cameras(const std::vector<Camera>& cams);
Err set_capture_endpoints(const std::vector<Endpoint>& eps);
Err set_render_endpoints(const std::vector<Endpoint>& eps);
Err set_device_enumeration_fails(bool fails);

// Scripted user input: inbox/<channel>.jsonl, one JSON object per line, taken
// first in, first out (under the machine's lock).
Err inbox_push(std::string_view channel, const Json& item);
std::optional<Json> inbox_take(std::string_view channel);
// The first entry that `match` accepts, taken out; the others stay in order.
std::optional<Json> inbox_take_first(std::string_view channel, const std::function<bool(const Json&)>& match);

// The journal: journal.jsonl, one JSON object per line with "kind", the
// writer's "pid" and "ms" (wall clock, Unix milliseconds) added.
Err journal_append(std::string_view kind, const Json& fields = Json::object());
std::vector<Json> journal_read();

}  // namespace qvplat::sim
