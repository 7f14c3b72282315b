#pragma once
// The Streaming PC's side of the sound check (edit.soundcheck.health and
// edit.soundcheck), on version-4 sessions only. It answers from the folder it
// shares with the media receiver (peer/soundcheck_files.h): the media bit is
// set while a packet of the feed arrived within the last 500 ms, a start asks
// the receiver to capture five seconds of the received sound, and the clip is
// served in 32 parts once captured.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

namespace qvpeer {

class SoundcheckResponder {
public:
    explicit SoundcheckResponder(std::filesystem::path dir) : dir_(std::move(dir)) {}

    std::optional<std::string> answer(const std::string& request, int version);
    // Each request as received.
    void set_log(std::function<void(const std::string&)> log) { log_ = std::move(log); }
    // Refuses the check (as while live) from now on, or allows it again.
    void set_not_allowed(bool on) { not_allowed_ = on; }
    // A grant other than the one the clip's lease began with.
    void change_grant() { ++grant_; }

private:
    std::filesystem::path dir_;
    std::function<void(const std::string&)> log_;
    std::atomic<bool> not_allowed_{false};
    std::atomic<std::uint64_t> grant_{41};
    std::mutex mu_;
    std::string served_clip_;  // the clip whose parts are being served, read once
    std::string served_pcm_;
};

}  // namespace qvpeer
