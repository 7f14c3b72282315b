#pragma once
// The update state of this PC: what the last check found, whether a newer
// version is on offer, what an install is doing and why the last step
// failed. One Updater per tray process (updater()); the tray configures it
// once at start-up, the web application reads update_status_json in its
// state poll and acts through the three routes of Updater::api. A check or
// an install runs on a detached worker, one at a time. Nothing checks on its
// own: a check runs only when the user asks, and first in every install.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <string_view>

#include "update/feed.h"

namespace qvupdate {

inline constexpr const char* kRecordFile = "update-check-play.json";
inline constexpr const char* kInstallerName = "Quorvane-Setup.exe";

struct UpdaterSettings {
    int kind = 0;  // 0: the Gaming PC, the only kind configured
    std::filesystem::path data_folder;
    // A reason why updating must wait now; nothing (or "") when it is safe.
    std::function<std::optional<std::string>()> safety_probe;
    // Ends the tray in order once an installer has been started.
    std::function<void()> quit_hook;
};

// The saved check record's numbers and texts.
struct CheckRecord {
    std::int64_t seq = 0;
    std::string version;  // the highest version accepted (version seen)
    std::string digest;   // SHA-256 of the payload accepted at seq
    std::int64_t last_attempt = 0, last_checked = 0, last_verified = 0, next_check = 0, fails = 0;
    std::string envelope;  // the signed feed accepted last, as fetched
};

class Updater {
public:
    Updater();

    void configure(UpdaterSettings settings);
    void set_state(std::string state, std::string reason, std::string message);
    std::optional<std::string> safety_reason();
    std::string status_json();

    // The three update routes; false for any other path. `status` is left
    // alone for the status document of GET /api/update-state.
    bool api(std::string_view method, std::string_view path, std::string_view body, int& status,
             std::string& reply);

    // One check (runs on the check worker and first in every install): true
    // when an accepted feed offers a newer version and the record was saved.
    bool check();
    // An install attempt, ending with the installer started or a failure state.
    void install();

    // Read and write the saved check record; both with the lock held.
    void load_record();
    bool save_record();

    // Snapshots for the status and for tests.
    std::string state() const;
    std::string reason() const;
    std::string message() const;
    std::string latest_version() const;
    CheckRecord record() const;
    FeedRecord accepted_feed() const;
    bool busy() const { return busy_.load(); }
    bool record_unreadable() const;
    // The private download folder of the last install attempt.
    std::filesystem::path private_folder() const;

private:
    std::filesystem::path record_path() const;
    std::int64_t jitter(std::int64_t range);
    bool start_worker(std::function<void()> work, bool keep_busy_when_installing);
    void discard_download(const std::filesystem::path& installer, const std::filesystem::path& folder,
                          const std::string& reason, const std::string& message);

    int kind_ = 0;
    std::filesystem::path data_folder_;
    std::function<std::optional<std::string>()> safety_probe_;
    std::function<void()> quit_hook_;

    mutable std::mutex lock_;
    std::string state_ = "idle";
    std::string reason_ = "none";
    std::string latest_;
    std::string notes_;
    std::string message_;
    FeedRecord accepted_;
    CheckRecord rec_;
    std::atomic<bool> busy_{false};
    bool record_unreadable_ = false;
    std::atomic<std::int64_t> downloaded_{0};
    std::int64_t download_size_ = 0;
    std::filesystem::path private_folder_;
    std::minstd_rand random_;
};

// The one Updater of the process.
Updater& updater();
// Its status document (the "update" member of the state answer).
std::string update_status_json();

// The feed's address on the update host.
std::string feed_url();

}  // namespace qvupdate
