#pragma once
// The simulated machine's storage: the seed (machine.json, or the built-in
// default machine) and the run-time state that every process sees.
//
// QUORVANE_SIM names the machine folder:
//   machine.json   the seed, read once per change of the file
//   state/         one JSON file per section, changed under an flock on
//                  state/.lock and replaced atomically, so readers need no lock
//   inbox/         scripted user input
//   journal.jsonl  what a person would have seen
// Without QUORVANE_SIM the built-in default machine is used and run-time
// changes stay inside the process.
//
// A section groups top-level members of the machine document that change
// together: "desktop" (adapters, windows, foreground), "processes",
// "services", "registry", "devices" (audio, cameras), "capture" (pointer,
// capture faults) and "system" (the rest).
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/error.h"

namespace qvplat::sim {

using Json = nlohmann::json;

// The machine folder named by QUORVANE_SIM (read at every call), or none.
std::optional<std::filesystem::path> folder();

// The built-in default machine document.
const Json& default_machine();

// The seed document: machine.json of the folder (the default machine when the
// variable is unset or the file is missing, or does not parse: machine()
// refuses that case).
Json seed();

// The section names and the top-level members each one holds.
const std::vector<std::string>& section_names();
std::vector<std::string> section_members(std::string_view section);

// The current members of one section: the state file when one was written,
// else the seed's members. Always an object.
Json section(std::string_view name);

// The whole current machine: the seed with every section's state laid over it.
// Read under the state lock held shared, so an update_sections is seen whole.
// current() gives an empty object when a file does not parse; current_checked
// gives nullopt and says which file in `error`.
Json current();
std::optional<Json> current_checked(std::string& error);

// Changes one section under the state lock: change() receives the current
// members and edits them in place; the result is written atomically.
Err update(std::string_view section, const std::function<void(Json&)>& change);

// Changes several sections in one step: readers of current() see all of the
// changes or none. docs[i] holds the members of names[i].
Err update_sections(const std::vector<std::string>& names, const std::function<void(std::vector<Json>&)>& change);

// Runs fn under the machine's state lock (an flock on state/.lock, or a
// process mutex without a folder). fn must not call update().
Err with_state_lock(const std::function<Err()>& fn);

// A text that changes whenever the seed or any state file changes (or the
// in-process state changes); readers use it to keep parsed views.
std::string signature();
// True when this thread's SystemLook (platform/system/system_look.h) already keeps a
// signature: signature() then asks no file.
bool signature_kept();

// How long the state folder must have stood unchanged before signature()
// takes the state files it found missing as still missing without asking
// for each (tests set 0; below 0 restores the two seconds that cover coarse
// file times).
void set_state_folder_settle_ns(long long ns);

// Forgets all run-time state (removes state/*.json, or clears the in-process
// state when no folder is set).
Err reset_state();

}  // namespace qvplat::sim
