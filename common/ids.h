#pragma once
// Process-unique identifiers and the PC's name.
#include <cstdint>
#include <string>

namespace qv {

// 16 lower-case hexadecimal characters, different on every call in this
// process (and, by the time values mixed in, across processes). Unique, not
// secret. Used for run and instance identifiers.
std::string unique_hex_id();

// The mixing step behind unique_hex_id: perf counter, tick count, process id
// and the call number n (1 for the first call) through the SplitMix64
// finaliser.
std::uint64_t unique_id_mix(std::uint64_t qpc, std::uint64_t tick, std::uint64_t pid, std::uint64_t n);

// The PC's NetBIOS name, or "?" when it cannot be read.
std::string computer_name();

}  // namespace qv
