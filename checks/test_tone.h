#pragma once
// The test sound: the request file the running Sender picks up, and the
// "tone" block of the state document (idle, playing, heard or silent).
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

namespace qvchecks {

inline constexpr std::int64_t tone_silent_after_ms = 19999;  // never reported: silent after this
inline constexpr std::int64_t tone_life_ms = 59999;          // a request is forgotten after this
inline constexpr std::int64_t tone_quiet_db = -60;           // a tone this loud or quieter was not heard

class ToneRecord {
public:
    struct Clocks {
        std::function<std::int64_t()> mono_ms;        // monotonic milliseconds
        std::function<std::uint64_t()> filetime_ms;   // milliseconds since 1601
    };
    ToneRecord(std::filesystem::path request_file, Clocks clocks);

    // Writes a new request; false (and nothing changes) when the file can't be written.
    bool request();
    // ,"tone_supported":<0|1>,"tone":{...} for the Sender's status text.
    std::string json(std::string_view status, bool supported);

private:
    std::filesystem::path file_;
    Clocks clocks_;
    std::mutex mu_;
    bool requested_ = false;
    std::int64_t request_tick_ = 0;
    bool seen_ = false;
    std::int64_t loudest_ = -120;
    std::uint64_t request_id_ = 0;
    std::string why_;
};

// The tray's one record over test-request.txt in the data folder.
ToneRecord& tone_record();
bool test_tone_request();
std::string test_tone_json(std::string_view status, bool supported);

}  // namespace qvchecks
