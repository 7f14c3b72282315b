#pragma once
// Random bytes from the system's cryptographic generator.
//
// Fault point (platform/fault.h): "random.bytes" makes random_bytes fail.
#include <cstddef>

namespace qvplat {

// Fills n bytes at out. False when the generator fails (out is then zeroed).
bool random_bytes(void* out, std::size_t n);

}  // namespace qvplat
