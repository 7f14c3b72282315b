#pragma once
// The full path of the running executable.
#include <filesystem>

namespace qvplat {

// Empty when it cannot be read or is longer than 259 characters (the
// fixed-size buffer the callers were designed around).
std::filesystem::path own_exe_path();

}  // namespace qvplat
