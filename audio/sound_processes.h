#pragma once
// Process lookups the sound sets use: programs by file name, their root
// processes, ancestry, and the program behind an audio session identifier.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace qvaudio {

// The first process whose file name equals `exe` (ASCII case ignored); 0 when none.
std::uint32_t find_process_by_name(std::string_view exe);

// Processes of a program, without those whose parent is one of them (a tree
// capture of the parent holds them), sorted. With a path, the image path
// must match too (ASCII case ignored).
std::vector<std::uint32_t> program_processes(std::string_view exe, std::string_view path);

// True when `ancestor` is a parent, grand-parent, ... of pid (at most 64 steps).
bool is_ancestor_process(std::uint32_t ancestor, std::uint32_t pid);

// The program path inside a session identifier ("<endpoint>|<path>%b<...>"),
// empty for system sounds ("#") or when there is none.
std::string session_program_path(std::string_view identifier);
// Its file name (after the last '\' or '/'), 1 to 259 characters, else empty.
std::string session_program_name(std::string_view identifier);

}  // namespace qvaudio
