#pragma once
// The Streaming PC's side of the waiting-screen picture: it reassembles an
// upload (brbpic.begin, the chunks in order, brbpic.end), keeps the picture
// only when its SHA-256 matches the one announced, answers the end with the
// hash it now holds and drops the picture on brbpic.clear. brbslate.ack
// reports the held hash. Knobs reach the Gaming PC's refusal paths.
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

namespace qvpeer {

struct BrbPicKnobs {
    std::uint64_t max_bytes = 1536000;  // larger uploads are refused with why "size"
    bool upper_case_hash = false;       // the end reply's hash in upper case
    std::string refuse;                 // non-empty: begin and clear are refused with this why
};

class BrbPicResponder {
public:
    explicit BrbPicResponder(BrbPicKnobs knobs = {}) : knobs_(std::move(knobs)) {}

    // Answers brbpic.begin, .chunk, .end and .clear; nothing for other types.
    std::optional<std::string> answer(const std::string& request);
    // The SHA-256 of the picture held (64 lower-case hex digits), or "".
    std::string held() const;
    // The held picture's bytes.
    std::string held_bytes() const;
    // Called with one line per event ("brbpic-held <hash> bytes <n>", ...).
    void set_log(std::function<void(const std::string&)> log) { log_ = std::move(log); }

private:
    std::string refuse(const std::string& why);

    mutable std::mutex mu_;
    BrbPicKnobs knobs_;
    std::function<void(const std::string&)> log_;
    // The upload in progress.
    std::string id_;
    std::uint64_t bytes_ = 0;
    std::string sha_;
    std::uint64_t next_ = 0;
    std::string data_;
    bool open_ = false;
    // The picture held.
    std::string held_;
    std::string held_data_;
};

}  // namespace qvpeer
