#pragma once
// The running test program as seen from inside: its executable and its
// command line. Lets a test program start itself as a child.
#include <string>
#include <vector>

namespace qvtest {

// The path of this program's executable ("" when it cannot be read).
std::string self_exe();
// This process's command line, argv[0] first. Safe before main runs.
std::vector<std::string> own_args();

}  // namespace qvtest
