#pragma once
// Internal to the platform layer: reads and writes on a raw descriptor that
// retry when a signal interrupts them.
#include <cstddef>

#include "platform/error.h"

namespace qvplat {

// Writes every byte; false when a write fails or writes nothing.
// Async-signal-safe (the crash handler uses it).
bool write_all_fd(int fd, const void* data, std::size_t size);

// One read of up to size bytes; got is 0 at the end of the input.
Err read_fd(int fd, void* buffer, std::size_t size, std::size_t& got);

}  // namespace qvplat
