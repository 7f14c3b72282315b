#pragma once
// Delivery statistics of a cast: the per-second ring file, the drop-check log
// with one line per minute, and the cast totals the status carries.
#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "platform/files/files.h"
#include "sender/status/sender_state.h"

namespace qvsend {

inline constexpr int ring_slots = 900;
inline constexpr std::size_t ring_record_size = 128;
inline constexpr std::size_t ring_text_max = 115;
inline constexpr std::uint64_t play_log_limit = 2097152;

// What the main loop measured in the last second.
struct SecondInput {
    std::int64_t fps_sent = 0;
    double encode_ms = 0.0;
    double kbps = 0.0;
    int reconnecting = 0;
    // Seconds the link was already dead before a reconnection that started in
    // this second: the peer-idle time-out, during which writes still went out.
    std::int32_t silent_before_s = 0;
    int brb = 0;
    std::int64_t drops = 0;
    std::int64_t skipped = 0;
    std::int64_t encode_errors = 0;
    double frame_gap_ms = 0.0;
    double capture_gap_ms = 0.0;
    double av_offset_ms = 0.0;
    std::int32_t target_fps = 0;
    std::uint64_t captured_new = 0;
    bool sound_only = false;
    bool capture_note = false;     // a capture note was shown
    bool capture_running = false;  // a capture source runs
};

// The longest gap between new captured pictures.
struct CaptureGapTracker {
    std::int64_t last_ns = 0;
    double longest_ms = 0.0;
    void note(std::int64_t t_ns);
};

struct MinuteStats {
    std::int32_t secs = 0;
    double fps_min = -1.0;
    std::int64_t dropped = 0, skipped = 0, enc_err = 0;
    std::int32_t brb_s = 0, down_s = 0;
    double gap_max_ms = 0.0;
    double av_ms = 0.0;
    bool av_present = false;
    double cap_gap_max_ms = 0.0;
    std::int32_t static_s = 0;
    double fps_target = 0.0;
};

struct CastStats {
    std::int64_t cast_id = 0;
    std::int32_t minutes = 0;
    std::int64_t dropped_total = 0, dropped = 0, skipped = 0, enc_err = 0;
    std::int32_t down_s = 0;
    double gap_max_ms = 0.0;
    double cap_gap_max_ms = 0.0;
    std::int32_t static_s = 0, static_min = 0, pauses = 0;
    double restart_gap_ms = 0.0;
};

void minute_stats_init(MinuteStats& m);
void cast_stats_init(CastStats& c, std::int64_t cast_id);
// One second into the minute record.
void minute_stats_add(MinuteStats& m, const SecondInput& in);
// A still second: frames went out at full rate while the picture stood still.
bool still_second(const SecondInput& in);
int minute_is_still(const MinuteStats& m);
void cast_stats_fold(CastStats& c, const MinuteStats& m);

// "YYYY-MM-DDTHH:MM:SSZ"; "?" for a negative time.
std::string iso_utc_text(std::int64_t unix_ms);
// "<time> <name> <text>\n", capped at capacity - 1 bytes; a cut line still
// ends with its line feed so it never runs into the next one.
std::string play_log_line(const char* name, const char* text, std::int64_t unix_ms, std::size_t capacity);
std::string minute_line(const MinuteStats& m, const CastStats& c, std::int64_t unix_ms, std::size_t capacity);
// Empty when it does not fit capacity - 1 bytes.
std::string cast_stats_fragment(const CastStats& c, std::size_t capacity);

// The per-second ring: the text of a second and its 128-byte record.
std::string ring_text(const SecondInput& in);
std::array<std::uint8_t, ring_record_size> ring_record(std::int64_t unix_s, const std::string& text);
std::uint32_t crc32_ieee(const std::uint8_t* data, std::size_t size);
// Opens data folder + "sender-stats.ring" (write, read sharing, open always).
qvplat::File open_stats_ring(const std::filesystem::path& folder);
// Writes the record of this second at its slot; does nothing on an invalid
// handle and ignores errors.
void stats_ring_write(qvplat::File& ring, const std::string& text, std::int64_t unix_s);

// A record a reader accepts: a time that is not 0 and lies within the 900
// seconds up to now, a matching CRC and a NUL in its text.
bool ring_record_valid(const std::uint8_t* record, std::int64_t now_unix_s);
struct RingRow {
    std::int64_t unix_s = 0;
    std::string text;
};
// The accepted records of a ring file, oldest first; a slot cut short at the
// end of the file is not a record.
std::vector<RingRow> read_stats_ring(const std::filesystem::path& path, std::int64_t now_unix_s);

// The statistics of one cast, driven by the main loop once a second. start
// takes the cast id (the Unix time in ms) and publishes it in SenderState.
class CastRecorder {
public:
    CastRecorder(SenderState& state, std::filesystem::path folder, std::function<std::int64_t()> unix_ms);
    void start(int width, int height, int fps);
    void second(const SecondInput& in);
    void end();

private:
    void log(const std::string& line);
    SenderState& state_;
    std::filesystem::path folder_;
    std::function<std::int64_t()> unix_ms_;
    CastStats totals_;
    MinuteStats minute_;
    qvplat::File ring_;
};

}  // namespace qvsend
