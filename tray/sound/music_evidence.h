#pragma once
// What the Music check judged: the default-device change count, which program
// and routing it saw, and how the sender reported that program. Two records
// are equal exactly when nothing they depend on changed.
#include <cstdint>
#include <string_view>

namespace qvmcrun {

struct Evidence {
    std::uint32_t output_changes = 0;  // default playback device change count (0: not watched)
    std::uint32_t music_app = 0;       // hash of program name, routing generation, keep-off change count
    std::uint8_t browser = 0;          // the program is a web browser
    std::uint8_t unsupported = 0;      // sending, track mode, and the program could not be kept off
    std::uint8_t lost = 0;             // sending, track mode, and the program is not kept off for now
    std::uint32_t session = 0;         // hash of the keep-off session while sending; 0 otherwise
    bool operator==(const Evidence&) const = default;
};

}  // namespace qvmcrun

namespace qv {

// 32-bit FNV-1a of the bytes; `basis` continues an earlier hash.
std::uint32_t fnv1a32(std::string_view bytes, std::uint32_t basis = 0x811c9dc5u);

qvmcrun::Evidence app_fingerprint(std::uint32_t device_changes, std::string_view program,
                                  std::uint64_t routing_generation, std::uint64_t keep_off_changes,
                                  std::string_view exclude_session, bool sending, bool track, int keep_off_state,
                                  bool browser);

}  // namespace qv
