#pragma once
// A private world for running the sender as a child process: its own data
// folder, home and simulated machine (which also holds the kernel objects),
// children whose output is collected as it arrives, pairing with the
// Streaming-PC stand-in, and readers for what a run left behind.
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/process/process.h"
#include "platform/sim/control.h"
#include "tests/support/temp_dir.h"

namespace qvtest {

using EnvChanges = std::map<std::string, std::optional<std::string>>;

// A child with its standard output and error collected together.
class Proc {
public:
    Proc(std::vector<std::string> argv, EnvChanges env, bool stdin_pipe = false);
    ~Proc();
    bool ok() const { return ok_; }
    std::uint32_t pid() const { return static_cast<std::uint32_t>(s_.process.pid()); }
    std::string text();
    bool wait_for(const std::string& part, int seconds);
    void say(const std::string& line);
    void kill();
    // The exit code, or -1 when it still runs after `seconds`.
    int wait_exit(int seconds);

private:
    qvplat::Spawned s_;
    bool ok_ = false;
    std::thread reader_;
    std::mutex m_;
    std::string text_;
};

class SenderWorld {
public:
    explicit SenderWorld(const qvplat::sim::Machine& m = default_machine());
    static qvplat::sim::Machine default_machine();   // an NVIDIA adapter

    EnvChanges env() const;
    std::filesystem::path data() const { return dir_.path / "local" / "Quorvane"; }
    std::filesystem::path root() const { return dir_.path; }
    // The simulated machine's folder (to rewrite it as a document before a run).
    std::filesystem::path sim_folder() const;

    std::unique_ptr<Proc> sender(const std::vector<std::string>& args, const EnvChanges& extra = {});
    // Runs the sender to its end (at most `seconds`); its exit code and output.
    int run_sender(const std::vector<std::string>& args, std::string& out, int seconds = 60,
                   const EnvChanges& extra = {});

    // Starts the control-link stand-in with pairing on, pairs this world's
    // sender with it by its code, and returns the pairing secret as hex
    // ("" on failure). The stand-in keeps serving the pairing.
    std::string pair(const std::string& name, int media_port, const std::filesystem::path& status_script,
                     const std::vector<std::string>& extra = {});
    // What the control-link stand-in printed so far (its "got <request>" lines).
    std::string control_text() { return control_ ? control_->text() : std::string(); }
    // A line on the control-link stand-in's standard input.
    void control_say(const std::string& line) {
        if (control_) control_->say(line);
    }
    // The SRT receiver of the stand-in for the secret, on 127.0.0.1:port.
    std::unique_ptr<Proc> media_peer(int port, const std::string& secret_hex, const std::vector<std::string>& extra = {});
    // Pairs with "STREAMPC", whose control link answers every status with
    // `answer` (a JSON line kept in status.json), and starts its SRT receiver
    // on `port`; none when the pairing failed.
    // Extra arguments go to the control-link stand-in and to the SRT receiver.
    std::unique_ptr<Proc> paired_media(int port, const std::string& answer,
                                       const std::vector<std::string>& control_extra = {},
                                       const std::vector<std::string>& media_extra = {});

    std::string read(const std::string& file_name) const;

private:
    TempDir dir_{"qv-sender-e2e"};
    std::unique_ptr<qvplat::sim::TempMachine> machine_;
    std::unique_ptr<Proc> control_;
};

// "summary <conn> pid <pid> frames ..." of the stand-in's report.
struct PeerSummary {
    long frames = -1, keys = -1, counters = -1, first = -1, last = -1, increasing = -1;
    double level = 0, tone = 0;
};
PeerSummary peer_summary(const std::string& text, int conn, const char* pid);

// The sender's lines that tell of trouble in a run: loop stalls ("stall
// ...", late turns and skipped frames) and sound captures that ran dry
// ("underruns: ...") or lost sound their loop left too long ("sound dropped:
// ..."), each after the second of the run it came in; a line saying there was
// none otherwise. Checks of what arrived print it, so a
// failure names the late frame or the underrun it saw.
std::string sender_trouble(const std::string& sender_text);
// The frames the sender's stall lines say its late turns skipped ("stall
// ...: ..., skipped 9, ..."), all of them added: frames a starved loop lost
// by design, which a check of the frames that arrived may allow for.
long skipped_in_stalls(const std::string& sender_text);
// Whether a second in which a sound capture ran dry ("underruns: ...") or
// the next names a capture that handed its packet over at least
// kCaptureWokeLateS late with almost none of that spent taking or handing it
// over ("capture late: ..."): its raised thread woke that late, the machine
// did not run it in time, and the mix, 60 ms behind, ran dry by design.
constexpr double kCaptureWokeLateS = 0.040;
bool ran_dry_as_a_capture_woke_late(const std::string& sender_text);
// The sender's first "sound dropped: ..." line: its loop was held up for more
// than the second of sound its sources keep, so that sound was lost by design
// ("" when it never was).
std::string sound_dropped_line(const std::string& sender_text);

// Streams of a TS file as ffprobe counts them: "codec WxH frames" lines.
std::string probe_streams(const std::filesystem::path& ts);
// The main sound of a TS file between two media times: its frequency by
// zero crossings and its RMS level in dBFS.
bool sound_of(const std::filesystem::path& ts, double from_s, double to_s, double& hz, double& db);
// The RGB of one pixel of the first decoded picture at or after `seconds`
// from the stream's start. A busy machine skips frames, so a picture is
// found by its time, not by its number.
bool pixel_at_time(const std::filesystem::path& ts, double seconds, int w, int h, int x, int y, int rgb[3]);
// Each decoded picture's time and mean brightness (0..255), in order.
struct FrameLuma {
    double at = 0;
    int mean = 0;
};
std::vector<FrameLuma> frame_lumas(const std::filesystem::path& ts);
// Each decoded picture's type ("I", "P" or "B"), in order.
std::vector<std::string> picture_types(const std::filesystem::path& ts);

}  // namespace qvtest
