#pragma once
// Whole-file writes that a reader never sees half done.
//
// Each variant writes the bytes to a temporary file beside the target in one
// write, requires every byte written, flushes it to the disk, closes it and
// renames it over the target with replace and write-through. On any failure
// after the temporary file was created it is deleted and the answer is false;
// the target is then as it was. True only after the rename.
#include <cstdint>
#include <filesystem>
#include <string_view>

#include "platform/files/files.h"

namespace qv {

// One write of all the bytes; true only when every byte was written.
bool write_all(qvplat::File& file, std::string_view bytes);

// Temporary file <path>.tmp, no sharing. Whatever is left at that name (a
// link too) is removed first, never written through; the file is made new.
bool atomic_write_tmp(const std::filesystem::path& path, std::string_view bytes);

// Temporary file <path>.<pid>.tmp, so two processes writing one target never
// share a temporary file; made new as above. This and the unique variant
// first delete the temporary files of the same target that writers which no
// longer run left.
bool atomic_write(const std::filesystem::path& path, std::string_view bytes);

// Temporary file <path>.<pid>.<tid>.<tick>.<n>.tmp, created only when new;
// n = 0..3 is raised while the name exists. The text ends at its first zero
// byte, if any.
bool atomic_write_unique(const std::filesystem::path& path, std::string_view text);
// The same for binary bytes: nothing is cut at a zero byte.
bool atomic_write_unique_bytes(const std::filesystem::path& path, std::string_view bytes);

// Temporary file <path>.tmp: a leftover one is deleted first unless it is a
// reparse point (symbolic link); it is then created new without following
// links. The target must be missing or a file that is not a reparse point.
bool atomic_write_guarded(const std::filesystem::path& path, std::string_view bytes);

namespace detail {
// atomic_write_unique with the name parts given (for tests).
bool atomic_write_unique(const std::filesystem::path& path, std::string_view text, std::uint32_t pid,
                         std::uint64_t tid, std::uint64_t tick);
// A small number for the calling thread, unique within the process.
std::uint64_t thread_number();
}  // namespace detail

}  // namespace qv
