#pragma once
// The mic-mix setting (mic-mix.txt in the data folder): whether the mic is
// muted in the main mix and at what level. The tray writes it through its
// local API; the sender reads it at start and watches it while sending.
#include <atomic>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <thread>

namespace qvaudio {

struct MicMix {
    int muted = 0;
    float vol_db = 0.0f;
};

// Parses the loose key=value text into `rec`; true when a known key parsed
// (rec is left as it was otherwise).
bool parse_key_values(std::string_view text, MicMix& rec);

// -30..20 dB; NaN gives 0.
float clamp_gain_db(float db);
// 0 when muted, else the clamped level as a linear factor.
float mic_mix_gain(const MicMix& m);
// {"on":%d,"muted":%d,"vol_db":%.1f}
std::string mic_mix_json(const MicMix& m, int on);

// Reads the first `max_bytes` of the file; defaults when missing or unreadable.
MicMix read_mic_mix_file(const std::filesystem::path& file, std::size_t max_bytes);
// The sender's reader (128 bytes) and the tray's (256 bytes), in the data folder.
MicMix read_mic_mix();
MicMix read_mic_mix_tray();

// A number right after "key": in a JSON body; found only when finite.
bool json_number_field(std::string_view body, std::string_view key, double& out);

// The tray's /api/mic-mix route: the answer text and its HTTP status.
std::string mic_mix_api(std::string_view method, std::string_view body, int& status);
// The same against a given folder (tests).
std::string mic_mix_api_in(const std::filesystem::path& folder, std::string_view method, std::string_view body, int& status);

// The sender's current mic-mix values, written by the watcher.
struct MicMixState {
    std::atomic<int> muted{0};
    std::atomic<float> vol_db{0.0f};
};

// One watcher pass: when `read` differs from the current values they are
// stored (level clamped) and the log line is returned; else an empty text.
std::string mic_mix_watch_once(MicMixState& state, const MicMix& read);

// The watcher thread's body: every 250 ms (five 50 ms sleeps, ending early on
// stop) reads the file and prints each change through `print`.
void mic_mix_watcher(MicMixState& state, const std::atomic<bool>& stop, const std::function<void(const std::string&)>& print);
// Starts it on a thread of its own.
std::thread start_mic_mix_watcher(MicMixState& state, const std::atomic<bool>& stop,
                                  std::function<void(const std::string&)> print);

}  // namespace qvaudio
