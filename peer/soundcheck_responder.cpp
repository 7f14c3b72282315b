/*
 * Answers sound-check requests from files in a folder shared with the media receiver, without
 * talking to that process directly. A clip normally goes through start, which leaves a request
 * file, poll until the capture file exists, get for each of its parts, and cancel, which sets the
 * capture aside. Requests from several connections take turns under mu_, which also guards the
 * clip held in memory; the refusal flag and the grant are atomic, so their setters need no lock.
 */
#include "peer/soundcheck_responder.h"

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <system_error>

#include "common/bytes/base64.h"
#include "common/json/json_fields.h"
#include "peer/soundcheck_files.h"
#include "platform/system/clock.h"

namespace qvpeer {
namespace {

constexpr std::uint64_t output_id = 7;
constexpr std::uint64_t media_fresh_ms = 500;

// The clip id becomes part of file names and is copied unescaped into the JSON answers, so path
// separators, dots and quotes must not get through.
bool lower_hex16(const std::string& s) {
    if (s.size() != 16) return false;
    for (char c : s)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

// A file that cannot be opened reads as an empty string, which callers treat as no tick or as a
// capture of the wrong size.
std::string read_all(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace

std::optional<std::string> SoundcheckResponder::answer(const std::string& request, int version) {
    if (log_) log_(request);
    const std::string type = qv::json_field_str(request, "t");
    if (version < 4) return std::string("{\"t\":\"edit.refused\",\"v\":1,\"code\":\"older\"}");
    std::lock_guard<std::mutex> lock(mu_);
    if (type == "edit.soundcheck.health") {
        if (not_allowed_) return std::string("{\"t\":\"edit.soundcheck.health\",\"v\":1,\"code\":\"not_allowed\"}");
        const std::string tick = read_all(media_tick_file(dir_));
        const std::uint64_t last = std::strtoull(tick.c_str(), nullptr, 10);
        const std::uint64_t now = qvplat::tick_count_ms();
        // A missing or unreadable tick parses as 0 and counts as no media. The check now >= last
        // keeps the unsigned subtraction from wrapping. With last at 10000, 10499 still gives 1
        // and 10500 gives 0.
        const int media = last != 0 && now >= last && now - last < media_fresh_ms ? 1 : 0;
        return "{\"t\":\"edit.soundcheck.health\",\"v\":1,\"output\":" + std::to_string(output_id) +
               ",\"grant\":" + std::to_string(grant_.load()) + ",\"media\":" + std::to_string(media) + "}";
    }
    const std::string clip = qv::json_field_str(request, "clip");
    const std::string what = qv::json_field_str(request, "do");
    if (type != "edit.soundcheck" || !lower_hex16(clip))
        return std::string("{\"t\":\"edit.refused\",\"v\":1,\"code\":\"bad_field\"}");
    const std::string head = "{\"t\":\"edit.soundcheck\",\"v\":1,\"clip\":\"" + clip + "\",\"state\":\"";
    auto plain = [&](const char* state) { return head + state + "\",\"track\":1}"; };
    std::error_code ec;
    if (not_allowed_) return std::string("{\"t\":\"edit.soundcheck\",\"v\":1,\"code\":\"not_allowed\"}");
    if (what == "start") {
        // A clip already captured is not requested again. The answer is "capturing" either way,
        // and a poll then reports it ready.
        if (!std::filesystem::exists(capture_file(dir_, clip), ec))
            std::ofstream(capture_request_file(dir_, clip)) << "5000\n";
        return plain("capturing");
    }
    if (what == "poll") return plain(std::filesystem::exists(capture_file(dir_, clip), ec) ? "ready" : "capturing");
    if (what == "cancel") {
        // Errors are ignored on purpose of the ec argument, so a cancel before any capture exists
        // is answered "discarded" as well.
        std::filesystem::remove(capture_request_file(dir_, clip), ec);
        std::filesystem::rename(capture_file(dir_, clip), served_file(dir_, clip), ec);
        served_clip_.clear();
        served_pcm_.clear();
        return plain("discarded");
    }
    if (what == "get") {
        const std::int64_t part = qv::json_field_int(request, "part");
        // The file is read once per clip, so successive parts are slices of the same bytes.
        if (served_clip_ != clip) {
            served_pcm_ = read_all(capture_file(dir_, clip));
            served_clip_ = clip;
        }
        const std::string& pcm = served_pcm_;
        // 32 parts of 30000 bytes make exactly clip_bytes: part 31 covers 930000 up to 960000. The
        // size check keeps the slice below inside the buffer. As 30000 divides by 3, each part
        // encodes to 40000 characters without padding.
        if (part < 0 || part > 31 || pcm.size() != clip_bytes)
            return std::string("{\"t\":\"edit.refused\",\"v\":1,\"code\":\"bad_field\"}");
        return head + "chunk\",\"track\":1,\"part\":" + std::to_string(part) + ",\"pcm\":\"" +
               qv::base64_encode(pcm.data() + part * 30000, 30000) + "\"}";
    }
    return std::string("{\"t\":\"edit.refused\",\"v\":1,\"code\":\"bad_field\"}");
}

}  // namespace qvpeer
