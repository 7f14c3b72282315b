#pragma once
// The sound check's edit-link messages: the health request and its answer
// (the lease), the clip requests and the strict check of their answers.
#include <cstdint>
#include <string>
#include <string_view>

namespace qvsoundplay {

// The Streaming PC's capture lease from one health answer. Bit 0 of media:
// the Streaming PC still receives this PC's feed.
struct Lease {
    std::uint64_t output = 0;
    std::uint64_t grant = 0;
    std::uint64_t media = 0;
};

enum class ClipDo : std::uint8_t { start = 0, poll = 1, get = 2, cancel = 3 };

struct ClipReq {
    ClipDo what = ClipDo::start;
    std::string clip;       // the first 16 characters of the page id
    std::uint32_t part = 0; // get only
};

inline constexpr std::size_t clip_parts = 32;
inline constexpr std::size_t clip_part_bytes = 30000;
inline constexpr std::size_t clip_part_chars = 40000;  // Base64 of one part, no padding
inline constexpr std::size_t clip_answer_max = 40255;

// {"t":"edit.soundcheck.health","v":1}
std::string health_request_text();
// The exact health answer form; false for anything else. not_allowed is set
// when a refused answer says the Streaming PC does not allow the check.
bool parse_health_answer(std::string_view answer, Lease& out, bool& not_allowed);

std::string clip_request_text(const ClipReq& req);
// The answer's exact form for the request: the clip id, a state word allowed
// for it, a track digit 1..6 (to track) and, for get, the part and its pcm.
bool check_clip_reply(std::string_view answer, const ClipReq& req, unsigned* track = nullptr,
                      std::string_view* state = nullptr);
// The 40000 Base64 characters of an answer that passed check_clip_reply for a get.
std::string_view clip_reply_pcm(std::string_view answer);

}  // namespace qvsoundplay
