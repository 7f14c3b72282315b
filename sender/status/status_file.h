#pragma once
// "sender-status.json": what the sender is doing, for the tray (which takes
// the file's last-write time as the sender's lease), the web page, the checks
// and the diagnostics. Rewritten atomically on a change, only touched when
// nothing but the volatile numbers moved.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>

#include "common/files/file_names.h"
#include "sender/status/sender_state.h"

namespace qvsend {

// Readers take at most this many bytes and need the text to end with "}\n".
inline constexpr std::size_t status_file_max = 4095;
// A Be-right-back object from the Streaming PC larger than this is shown as null.
inline constexpr std::size_t status_brb_max = 1024;

// The keep-off members as the sound capture holds them at the moment.
struct ExclusionValues {
    int state = 0;
    std::uint32_t pid = 0;
    std::string session;  // the --exclude-session id, written as it is
    std::uint32_t ack_gen = 0;
    bool music = false;   // the Music track's sound set exists
    std::uint32_t music_ack_gen = 0;
};

// What the text is built from besides the state, with this build's defaults.
// The builder calls these with the state's status mutex held, so each may
// take its own lock (the role table's, the keep-off lock) only after that
// mutex and never the other way round.
struct StatusSources {
    std::function<std::uint64_t()> tick_ms;
    std::function<std::uint64_t()> utc_ms_1601;  // wall clock, ms since 1601
    std::function<std::string()> roles_missing;  // JSON array text
    std::function<ExclusionValues()> exclusions = [] { return ExclusionValues{}; };  // none kept off
    std::function<std::string(bool)> desktop_mode_fields;
    std::string inst;        // --status-inst
    int session_id = 1;      // -1: left out
    static StatusSources real(std::string inst);
};

// The desktop-mode members ("desktop_mode", "desktop_mixer") for the flag.
std::string desktop_mode_text(bool desktop_mode, const std::string& mixer);

// The file text without the identity tail ("inst", "seq", "retry", "lk",
// "sess"); built under the state's status mutex. It always is one JSON
// object ending in "}\n"; optional pieces are shed to stay within the limit.
std::string build_status_text(SenderState& st, double now, const StatusSources& src, bool& retry_mark);

// Leaves out the numbers after the ten volatile keys.
std::string strip_volatile_values(const std::string& text);

// path + "." + pid + "." + n + ".tmp", n counting from 1 in this process.
std::filesystem::path unique_tmp_name(const std::filesystem::path& path, std::uint32_t pid);

class StatusFileWriter {
public:
    explicit StatusFileWriter(std::filesystem::path folder);
    // Mode 0 writes; mode 1 writes only when more than the volatile values
    // changed, else touches the file. True when the file was written or touched.
    bool write(SenderState& st, int mode, double now, const StatusSources& src);
    std::uint64_t writes() const;
    std::filesystem::path path() const { return path_; }

private:
    std::filesystem::path path_;
    mutable std::mutex mu_;
    std::string last_stripped_;
    std::uint64_t count_ = 0;
    bool last_retry_ = false;
    qv::FileIdentity identity_;
    std::int64_t touch_time_ = 0;
};

// The process's status file in the data folder, for the status instance set
// once at start-up (init_status_file) before any thread writes.
void init_status_file(const std::string& inst);
// The sources the process's status file is built from (set them up before
// the status thread starts).
StatusSources& sender_status_sources();
// Builds and writes (mode 0) or refreshes (mode 1) the process's file.
bool write_sender_status(int mode);
// The ticker body: the texts for now, then a mode-1 write.
void status_refresh();

}  // namespace qvsend
