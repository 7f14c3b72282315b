#pragma once
// Small file reads of the tray's sound settings.
#include <cstddef>
#include <filesystem>
#include <string>

namespace qv {

// The first `max` bytes of a file (sharing all); false when it cannot be opened or read.
bool read_file_prefix(const std::filesystem::path& path, std::size_t max, std::string& out);

}  // namespace qv
