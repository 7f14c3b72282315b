#pragma once
// The waiting-screen settings: POST /api/brbslate checks the page's settings,
// sends them to the Streaming PC as one brbslate.set on a sealed session of
// its own and reports the brbslate.ack. Nothing is kept on this PC.
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace qvremote {

struct SlateReq {
    std::string preset;  // one of the five names
    std::string headline;  // at most 60 characters
    std::string subline;   // at most 90 characters
    bool has_headline = false;
    bool has_subline = false;
    std::string bg;   // preset, night, picture or ""
    std::string fit;  // fit, fill or ""
    std::int32_t show_after = -1;  // 0, 3, 5, 10; -1 absent
};

// Longest body the route reads.
inline constexpr std::size_t brbslate_body_max = 1024;

// The canonical preset name (ASCII letters folded), or "".
std::string brb_preset_name(std::string_view text);
// A strict reader of the page's flat object. False with a user sentence and
// the status (413 or 400).
bool brbslate_check(const std::string& body, SlateReq& out, std::string& error, int& status);
// {"t":"brbslate.set","preset":…[,"headline":…][,"subline":…][,"bg":…][,"fit":…][,"showAfter":n]}
std::string brbslate_message(const SlateReq& r);

// Raw-text readers of the ack: the first "key", the next colon, spaces.
bool reply_flag01(std::string_view text, std::string_view key, int& out);
int reply_version(std::string_view text);
std::string reply_pic_hash(std::string_view text);

}  // namespace qvremote

namespace qvbrbroute {

enum class Ask { Answered = 0, Unpaired = 1, OldLink = 2, Failed = 3 };

// Asks the Streaming PC: (request, reply out, error out) -> outcome.
using Hook = std::function<Ask(const std::string& request, std::string& reply, std::string& error)>;

}  // namespace qvbrbroute

namespace qvremote {

// The route's work with the asking step given: status and reply body.
std::string brbslate_set(const std::string& method, const std::string& body, int& status,
                         const qvbrbroute::Hook& hook);
// The route: brbslate_set over the current pairing, sealed sessions only.
std::string brbslate_api(const std::string& method, const std::string& body, int& status);
// The asking step of brbslate_api.
qvbrbroute::Ask ask_sealed(const std::string& request, std::string& reply, std::string& error);

}  // namespace qvremote
