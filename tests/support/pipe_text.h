#pragma once
// Reading what a child process writes to a pipe.
#include <string>

#include "platform/process/process.h"

namespace qvtest {

// Reads the pipe until its end (or a read error) and returns all it gave.
std::string read_all(qvplat::PipeEnd& pipe);

}  // namespace qvtest
