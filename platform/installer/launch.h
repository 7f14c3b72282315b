#pragma once
// Starting a verified installer: the program runs from the very descriptor
// its checks read (never re-opened by name, no shell, no path lookup), in a
// session of its own so the caller's exit does not take it down, with its
// standard streams on /dev/null and no other descriptor of the caller.
//
// Job objects: the simulated machine says whether its programs run in a job
// and whether that job lets a child break away (machine.json "job").
#include <filesystem>
#include <string>
#include <vector>

#include "platform/error.h"

namespace qvplat {

class File;

// Whether this process runs inside a job object.
bool in_job();

// Makes the file executable and starts it with argv (argv[0] as given) in
// `working_dir`. ok once the program's image has replaced the child;
// access_denied for a break-away the job forbids (nothing started); another
// error when the child could not be made or the exec failed.
Err launch_from_file(const File& program, const std::vector<std::string>& argv,
                     const std::filesystem::path& working_dir, bool breakaway_from_job);

}  // namespace qvplat
