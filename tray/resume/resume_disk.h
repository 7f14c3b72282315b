#pragma once
// Storage of the three resume files and the decisions made over it.
//
// `qvresume::Disk` is the storage seam: the decisions below run over any Disk,
// `ResumeDisk` keeps the files in the data folder. Every read-check-write of
// these files runs under the transition lock; the login decision reads
// without it.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace qvresume {

// File indexes.
inline constexpr int display_file = 0;  // "resume-display.txt"
inline constexpr int mode_file = 1;     // "resume-mode.txt"
inline constexpr int stop_file = 2;     // "resume-stop.txt"
inline constexpr std::size_t read_max = 96;

class Disk {
public:
    // The first 96 bytes at most. present: the file exists (also when it
    // cannot be read); ok: it was read or it is absent.
    virtual void read(int index, std::string& text, bool& present, bool& ok) = 0;
    // Writes the whole file anew.
    virtual bool replace(int index, std::string_view text) = 0;
    // True when the file is gone afterwards.
    virtual bool remove(int index) = 0;
    // Rewrites an existing file in place.
    virtual bool overwrite(int index, std::string_view text) = 0;
    virtual ~Disk() = default;
};

struct MarkStopped {
    bool stop_marked = false;       // "resume-stop.txt" written, or present anyway
    bool display_disarmed = false;
};

// Decisions over any Disk.
// True when "resume-display.txt" is absent, removed or now a tombstone.
bool disarm(Disk& disk);
// 1 disarmed or absent; 0 left armed (armed for that generation); -1 failed.
int disarm_if_gen(Disk& disk, std::int64_t gen);
MarkStopped mark_stopped(Disk& disk);
// The start-up check; false when an armed display file could not be disarmed.
bool settle_stop(Disk& disk);
bool no_stop_pending(Disk& disk);
bool should_resume(Disk& disk, std::int64_t gen);

struct ArmResult {
    bool display_written = false;
    bool verified = false;
    bool stop_cleared = false;
};
ArmResult arm_resume_files(Disk& disk, bool card, bool force, std::int64_t gen);

// The kind a tray-side Start resumes: the armed display file's, else the mode
// file's, else the display file's kind line even when it is a tombstone.
std::string resume_pick_kind(std::string_view display_text, std::string_view mode_text);

}  // namespace qvresume

namespace qv {

// The resume files in a folder (the data folder by default).
class ResumeDisk : public qvresume::Disk {
public:
    ResumeDisk();
    explicit ResumeDisk(std::filesystem::path folder) : folder_(std::move(folder)) {}

    void read(int index, std::string& text, bool& present, bool& ok) override;
    bool replace(int index, std::string_view text) override;
    bool remove(int index) override;
    bool overwrite(int index, std::string_view text) override;

    bool disarm() { return qvresume::disarm(*this); }
    int disarm_if_gen(std::int64_t gen) { return qvresume::disarm_if_gen(*this, gen); }
    qvresume::MarkStopped mark_stopped() { return qvresume::mark_stopped(*this); }
    bool settle_stop() { return qvresume::settle_stop(*this); }
    bool no_stop_pending() { return qvresume::no_stop_pending(*this); }
    bool should_resume(std::int64_t gen) { return qvresume::should_resume(*this, gen); }

    std::filesystem::path path(int index) const;

private:
    std::filesystem::path folder_;
};

// The path of a resume file in the data folder.
std::filesystem::path resume_file_path(int index);

}  // namespace qv
