/*
 * Turns a loose key=value text file into a mute flag and a level in dB, and carries changes both
 * ways. The API route reads the file, applies a request's fields and writes the whole text back,
 * under one lock. A watcher thread polls the same file through a cache and copies changes into two
 * atomics for other threads to read. Bad text in the file leaves defaults or earlier values in
 * place, while the API refuses a level out of range.
 */
#include "audio/mic_mix.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <mutex>

#include "common/files/atomic_write.h"
#include "common/files/file_cache.h"
#include "common/files/data_folder.h"
#include "common/files/file_read.h"
#include "platform/process/thread_start.h"

namespace qvaudio {
namespace {

constexpr const char* kFileName = "mic-mix.txt";

bool skip_char(char c) { return c == '\t' || c == '\n' || c == '\r' || c == ' ' || c == ','; }
bool token_end(char c) { return c == '\n' || c == ' ' || c == ','; }

// A number of at most 12 characters at `text`, ending at the end or a separator.
bool parse_number(std::string_view text, double& out) {
    // A longer number is refused, not cut: with 13 digits the scan stops at index 12, where a
    // digit stands instead of a separator.
    const std::size_t window = std::min<std::size_t>(text.size(), 12);
    std::size_t i = 0;
    if (i < window && (text[i] == '+' || text[i] == '-')) ++i;
    bool digit = false, dot = false;
    for (; i < window; ++i) {
        const char c = text[i];
        if (c >= '0' && c <= '9') {
            digit = true;
        } else if (c == '.' && !dot) {
            dot = true;
        } else {
            break;
        }
    }
    if (!digit) return false;
    if (i < text.size() && !skip_char(text[i])) return false;
    std::string number(text.substr(0, i));
    if (number[0] == '+') number.erase(0, 1);
    out = std::strtod(number.c_str(), nullptr);
    return true;
}

std::string error_json(const char* text) { return std::string("{\"error\":\"") + text + "\"}"; }

std::mutex& mic_mix_lock() {
    static std::mutex m;
    return m;
}

}  // namespace

bool parse_key_values(std::string_view text, MicMix& rec) {
    // Edits go to a copy, so rec changes only when a known key parsed. A repeated key takes its
    // last valid value, and unknown keys are passed over: "x=1 vol_db=40" leaves muted alone and
    // sets vol_db to 20.
    MicMix next = rec;
    bool known = false;
    std::size_t pos = 0;
    while (pos < text.size()) {
        while (pos < text.size() && skip_char(text[pos])) ++pos;
        if (pos >= text.size()) break;
        const std::size_t key_start = pos;
        while (pos < text.size() && !skip_char(text[pos]) && text[pos] != '=') ++pos;
        const std::string_view key = text.substr(key_start, pos - key_start);
        if (pos < text.size() && text[pos] == '=') {
            double v = 0.0;
            if (parse_number(text.substr(pos + 1), v)) {
                if (key == "muted") {
                    next.muted = v != 0.0 ? 1 : 0;
                    known = true;
                } else if (key == "vol_db") {
                    next.vol_db = clamp_gain_db(static_cast<float>(v));
                    known = true;
                }
            }
        }
        while (pos < text.size() && !token_end(text[pos])) ++pos;
    }
    if (known) rec = next;
    return known;
}

float clamp_gain_db(float db) {
    // std::clamp would hand NaN back, because both of its comparisons are false for it.
    if (std::isnan(db)) return 0.0f;
    return std::clamp(db, -30.0f, 20.0f);
}

float mic_mix_gain(const MicMix& m) {
    if (m.muted) return 0.0f;
    // The level is an amplitude ratio, hence the division by 20: -20 dB gives 0.1 and the 20 dB
    // limit gives 10.
    return static_cast<float>(std::pow(10.0, clamp_gain_db(m.vol_db) / 20.0));
}

std::string mic_mix_json(const MicMix& m, int on) {
    char buf[96];
    std::snprintf(buf, sizeof buf, "{\"on\":%d,\"muted\":%d,\"vol_db\":%.1f}", on, m.muted ? 1 : 0,
                  static_cast<double>(clamp_gain_db(m.vol_db)));
    return buf;
}

MicMix read_mic_mix_file(const std::filesystem::path& file, std::size_t max_bytes) {
    MicMix rec;
    // Read on every state poll; the cache reads it again only once it changed.
    std::string head;
    (void)qv::small_file_cache().read(
        file,
        [&file](std::string& out) {
            out = qv::read_file_head(file);
            return !out.empty();
        },
        head);
    if (head.size() > max_bytes) head.resize(max_bytes);
    parse_key_values(head, rec);
    return rec;
}

MicMix read_mic_mix() {
    const auto folder = qv::data_folder();
    if (folder.empty()) return {};
    return read_mic_mix_file(folder / kFileName, 128);
}

MicMix read_mic_mix_tray() {
    const auto folder = qv::data_folder();
    if (folder.empty()) return {};
    return read_mic_mix_file(folder / kFileName, 256);
}

bool json_number_field(std::string_view body, std::string_view key, double& out) {
    // The colon must follow the closing quote directly, while white space after it is allowed. The
    // first match decides the result.
    const std::string quoted = "\"" + std::string(key) + "\":";
    for (std::size_t at = body.find(quoted); at != std::string_view::npos; at = body.find(quoted, at + 1)) {
        std::size_t p = at + quoted.size();
        while (p < body.size() && (body[p] == ' ' || body[p] == '\t' || body[p] == '\r' || body[p] == '\n')) ++p;
        double v = 0.0;
        // Fixed format takes no exponent, so 1e3 reads as 1; a leading plus sign is not accepted
        // here.
        const auto res = std::from_chars(body.data() + p, body.data() + body.size(), v, std::chars_format::fixed);
        if (res.ec == std::errc() && std::isfinite(v)) {
            out = v;
            return true;
        }
        return false;
    }
    return false;
}

std::string mic_mix_api_in(const std::filesystem::path& folder, std::string_view method, std::string_view body, int& status) {
    // Held over the read, the change and the write, so two requests that each set one field cannot
    // overwrite each other's change with an old value.
    std::lock_guard<std::mutex> hold(mic_mix_lock());
    const std::filesystem::path file = folder / kFileName;
    MicMix cur = read_mic_mix_file(file, 256);
    if (method == "GET") {
        status = 200;
        return mic_mix_json(cur, 0);
    }
    if (method != "POST") {
        status = 405;
        return error_json("method");
    }
    if (body.size() > 256) {
        status = 400;
        return error_json("Invalid mic choice");
    }
    // These are exact text matches, so a space after the colon is not recognised. If both texts
    // occur, muting wins.
    const bool says_true = body.find("\"muted\":true") != std::string_view::npos;
    const bool says_false = body.find("\"muted\":false") != std::string_view::npos;
    double v = 0.0;
    const bool has_level = json_number_field(body, "vol_db", v);
    // Checked before anything is changed or saved. Unlike the file's level, a request's level is
    // not clamped: 25 gives a 400.
    if (has_level && (v < -30.0 || v > 20.0)) {
        status = 400;
        return error_json("Invalid mic choice");
    }
    if (says_true || says_false) {
        cur.muted = says_true ? 1 : 0;
    } else if (!has_level) {
        status = 400;
        return error_json("Invalid mic choice");
    }
    if (has_level) cur.vol_db = static_cast<float>(v);
    char buf[64];
    const int n = std::snprintf(buf, sizeof buf, "muted=%d vol_db=%.1f\n", cur.muted ? 1 : 0,
                                static_cast<double>(clamp_gain_db(cur.vol_db)));
    // With an empty folder the path would be the bare file name, relative to the working
    // directory, so nothing is written then.
    if (n <= 0 || n >= static_cast<int>(sizeof buf) || folder.empty() ||
        !qv::atomic_write(file, std::string_view(buf, static_cast<std::size_t>(n)))) {
        status = 500;
        return error_json("Could not save your mic choice");
    }
    status = 200;
    return mic_mix_json(cur, 0);
}

std::string mic_mix_api(std::string_view method, std::string_view body, int& status) {
    return mic_mix_api_in(qv::data_folder(), method, body, status);
}

std::string mic_mix_watch_once(MicMixState& state, const MicMix& read) {
    const float level = clamp_gain_db(read.vol_db);
    // The clamped level is compared because that is what gets stored; a raw 25 dB would differ
    // from the stored 20 on every pass and be logged each time.
    if (read.muted == state.muted.load() && level == state.vol_db.load()) return {};
    // These are two separate stores: a reader in between can see the new mute flag with the old
    // level.
    state.muted.store(read.muted);
    state.vol_db.store(level);
    char buf[64];
    std::snprintf(buf, sizeof buf, "mic: %s, level %+.1f dB\n", read.muted ? "muted here" : "on", static_cast<double>(level));
    return buf;
}

void mic_mix_watcher(MicMixState& state, const std::atomic<bool>& stop, const std::function<void(const std::string&)>& print) {
    while (!stop.load()) {
        // Short sleeps let a stop end the wait after about 50 ms rather than 250.
        for (int i = 0; i < 5 && !stop.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        if (stop.load()) break;
        const std::string line = mic_mix_watch_once(state, read_mic_mix());
        if (!line.empty() && print) print(line);
    }
}

std::thread start_mic_mix_watcher(MicMixState& state, const std::atomic<bool>& stop,
                                  std::function<void(const std::string&)> print) {
    // state and stop are captured by reference and must outlive the thread; print is moved into
    // it.
    return qvplat::start_thread("mic-mix watch",
                                [&state, &stop, print = std::move(print)] { mic_mix_watcher(state, stop, print); });
}

}  // namespace qvaudio
