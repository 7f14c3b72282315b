#pragma once
// Process queries: a snapshot of the running processes (as Toolhelp gives
// it) and the full image path of one process. Starting processes is
// platform/process/process.h.
#include <cstdint>
#include <string>
#include <vector>

#include "platform/error.h"

namespace qvplat {

struct ProcessEntry {
    std::uint32_t pid = 0;
    std::uint32_t parent_pid = 0;
    std::string exe_file;        // the image's file name ("Demo.exe"), UTF-8
    std::uint32_t session = 1;
};

// All processes of the machine. Fault point "processes.snapshot.fail" makes
// it fail (Err::generic_failure) with an empty list.
Err process_snapshot(std::vector<ProcessEntry>& out);

// The full image path of a process, as opening it with limited query access
// and asking for its full image name gives it (UTF-8, "C:\Games\Demo.exe").
// Err::invalid_parameter when there is no such process, Err::access_denied
// when it cannot be opened (fault point "processes.open.denied:<pid>" too).
Err process_image_path_of(std::uint32_t pid, std::string& out);

// The session a process runs in; 0 when it is not known.
std::uint32_t process_session(std::uint32_t pid);

}  // namespace qvplat
