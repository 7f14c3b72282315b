#pragma once
// Internal to the files and processes services: the delete-on-close files
// still open. When the process ends, the system closes every handle it left
// open, so those names go then too; exit_process does that here.
#include <filesystem>

namespace qvplat::detail {

void note_delete_on_close(int fd, const std::filesystem::path& path);
void forget_delete_on_close(int fd);
// Removes each noted name that still names its open file.
void remove_delete_on_close_names();

}  // namespace qvplat::detail
