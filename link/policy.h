#pragma once
// Which link version a session may use: the LinkV4 switch, the per-pairing
// marker files that keep a pairing from falling back to an older version once
// it used a newer one, and the outcome codes of a session attempt.
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>

namespace qvlink {

// Outcome of a session attempt (open_session). 2, 3, 4: connected with that
// version; 0: failed for a reason with nothing more to say; negative: below.
namespace outcome {
inline constexpr int failed = 0;
inline constexpr int bad_v4_offer = -2;       // a v4 offer this PC can't check, or a failed key exchange
inline constexpr int upgrade_demanded = -3;   // the Streaming PC refused this PC's older link
inline constexpr int marker_failed = -4;      // the version-4 marker could not be written
inline constexpr int link_changed = -5;       // the status loop saw v4 ability on an older session
inline constexpr int older_offer = -6;        // the pairing requires v4, the hello offered none
inline constexpr int v4_switched_off = -7;    // the pairing requires v4, LinkV4 is 0
}  // namespace outcome

// Version 2 is refused from this Unix second on (2027-01-01T00:00:00Z).
inline constexpr std::int64_t v2_cutoff_unix = 1798761600;

// The current user's LinkV4 switch (read on every call): off only when the
// value exists as a DWORD holding 0.
bool link_v4_enabled();

// Marker files in the data folder. An id that is not 16 characters makes
// every operation do nothing (read: absent; write: false).
std::filesystem::path v3_marker_path(std::string_view kid);
std::filesystem::path v4_marker_path(std::string_view kid);
// 1 valid, -1 bad (present but not exactly "v4\r\n", a folder, a link,
// unreadable), 0 absent.
int read_v4_marker(std::string_view kid);
// Makes the version-4 marker valid; true when it reads valid afterwards.
bool write_v4_marker(std::string_view kid);
bool has_v3_marker(std::string_view kid);
// Creates the version-3 marker when missing; errors are ignored.
void write_v3_marker(std::string_view kid);

// The process-wide mutex of a pairing id; serialises its version-4 marker steps.
std::mutex& pin_mutex(std::string_view kid);

// User text of an outcome ("" when there is nothing to say).
std::string link_outcome_text(int code);

// Inputs of the version choice, read after a valid hello.
struct VersionInputs {
    bool v4_enabled = true;
    std::int64_t hello_v3 = -1;   // the hello's "v3" number (-1 when absent)
    bool v4_offered = false;
    bool v4_valid = false;
    int v4_marker = 0;            // read_v4_marker
    std::uint32_t peer_addr = 0;  // host byte order
    std::int64_t unix_now = 0;
    bool v3_marker = false;
};

// The version (2, 3 or 4) or, for a refusal, its outcome (0, -2, -6 or -7).
int choose_link_version(const VersionInputs& in);

// The same, reading the switch, the markers and the clock for this pairing.
int choose_link_version(std::string_view kid, std::int64_t hello_v3, bool v4_offered, bool v4_valid,
                        std::uint32_t peer_addr);

// The marker step after a successful authentication, under the pairing's pin
// mutex: version 4 writes the version-4 marker (-4 when that fails); versions
// 2 and 3 re-read it (-6 when another thread or process set it meanwhile).
// Then, outside the mutex, a hello that said "v3":1 creates the version-3
// marker. Answers 0 when the session may be handed out.
int after_auth_markers(std::string_view kid, int version, std::int64_t hello_v3);

}  // namespace qvlink
