#pragma once
// The check.* conversation with the Streaming PC, shared by Music check and
// Stream Test: the request texts this PC sends, the check.result replies it
// reads, and the short reason words (with their user texts) a failed link or
// a refused check is reported by.
#include <cstdint>
#include <string>
#include <string_view>

#include "common/json/json.h"
#include "tray/sound/music_evidence.h"

namespace qvchecks {

// A parsed Music check reply.
struct MusicCheckResult {
    bool valid = false;
    std::int32_t code = -1;      // -1 when absent
    std::uint64_t context = 0;   // 0 when absent
    std::uint64_t feed = 0;
    qv::JsonValue music;         // the reply's "music" member; null when absent
};

// A parsed Stream Test reply.
struct StreamCheckResult {
    bool valid = false;
    std::int32_t code = -1;
    std::uint64_t context = 0;
    std::uint64_t feed = 0;
    qv::JsonValue document;      // the whole reply object
    bool has_inventory = false;  // "inventory" is an object
};

// Result codes of check.result that the link code itself looks at.
inline constexpr int check_code_ok = 1;
inline constexpr int check_code_wrong_pc = 9;
inline constexpr int check_code_not_sending = 11;
inline constexpr int check_code_older = 16;

// {"t":"check.prepare"}
std::string check_prepare_text();
std::string check_start_music_text(std::uint32_t id, std::uint64_t context, std::uint64_t feed);
std::string check_start_stream_text(std::uint32_t id, std::uint64_t context, std::uint64_t feed);
std::string check_sample_music_text(std::uint32_t id, int step, const qvmcrun::Evidence& ev, bool step_flag);
std::string check_sample_stream_text(std::uint32_t id);
std::string check_cancel_text(std::uint32_t id);
// The step as a signed decimal, then three 8-digit lower-case hex words: the
// device change count, the music application hash (each 1 when 0), and the
// flags (bit 0 always; bit 2 the step flag; bit 3 a web browser).
std::string music_sample_value(int step, const qvmcrun::Evidence& ev, bool step_flag);

// Never fail loudly: anything unusable gives valid false.
MusicCheckResult parse_music_result(std::string_view reply);
StreamCheckResult parse_stream_result(std::string_view reply);

// The user text of a check.result code that Stream Test and Music check word
// alike (4, 6 to 9 and 11); "" for the others.
std::string shared_code_text(int code);

// The reason word of a failed connect: outcome is that of qvlink::open_session.
std::string link_failure_key(int outcome, bool was_paired);
// The user text of a reason word.
std::string link_failure_text(std::string_view key);
// The reason word of a refused check ("" when the code has none).
std::string result_failure_key(int code, bool at_start);

}  // namespace qvchecks
