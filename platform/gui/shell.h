#pragma once
// The shell's "show this file in its folder" (an Explorer window on the
// folder with the file selected). Here it goes to the simulated machine's
// journal as kind "reveal" with "folder" and "path". Failures are silent.
#include <filesystem>

namespace qvplat::gui {

void reveal_in_folder(const std::filesystem::path& file);

}  // namespace qvplat::gui
