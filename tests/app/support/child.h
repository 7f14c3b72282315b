#pragma once
// Starting the entry executables as children in a private sandbox.
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/temp_dir.h"

namespace qvtest {

struct ChildResult {
    std::uint32_t exit_code = 0;
    bool finished = false;  // false: still running at the time-out, then ended
    std::string out;
    std::string err;
};

// A temporary folder that serves as the children's local application data
// (LOCALAPPDATA), home and simulated machine (QUORVANE_SIM); removed at the end.
class Sandbox {
public:
    Sandbox();

    const std::filesystem::path& root() const { return dir_.path; }
    std::filesystem::path data_folder() const { return root() / "local" / "Quorvane"; }
    // The environment changes that put a child into the sandbox.
    std::map<std::string, std::optional<std::string>> env() const;

private:
    TempDir dir_;
};

// Path of an executable built beside the tests ("quorvane", "quorvane_probe").
std::string bin(const std::string& name);

// Runs argv with the sandbox environment plus `extra`, collects stdout and
// stderr, and waits up to timeout_ms (then ends the child).
ChildResult run_child(const Sandbox& box, const std::vector<std::string>& argv,
                      const std::map<std::string, std::optional<std::string>>& extra = {},
                      int timeout_ms = 20000);

// Like run_child, but the test closes its reading end of the child's standard
// output (`close_out`) or standard error right after the start, as a reader
// that went away does.
ChildResult run_child_reader_gone(const Sandbox& box, const std::vector<std::string>& argv,
                                  const std::map<std::string, std::optional<std::string>>& extra, bool close_out,
                                  int timeout_ms = 20000);

// How run_child_on_terminal starts a child. It always starts a session of its
// own (so it has no controlling terminal unless given one here).
struct TerminalSetup {
    bool stdout_closed = false;  // descriptor 1 closed, else a pipe
    bool terminal = false;       // a pseudo-terminal: its controlling terminal and stdin
};

struct TerminalResult : ChildResult {
    std::string tty;  // what reached the terminal, without the '\r' it adds
};

// The err of a run that could not make its pseudo-terminal (nothing ran).
inline constexpr const char* no_terminal = "no pseudo-terminal";

// Like run_child, with the standard output and controlling terminal of
// `setup` (standard error is always a pipe).
TerminalResult run_child_on_terminal(const Sandbox& box, const std::vector<std::string>& argv,
                                     const std::map<std::string, std::optional<std::string>>& extra,
                                     TerminalSetup setup, int timeout_ms = 20000);

// Splits text into lines (without their '\n').
std::vector<std::string> lines_of(const std::string& text);

}  // namespace qvtest
