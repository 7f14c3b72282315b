#include "tests/e2e/support/sender_world.h"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <regex>
#include <sstream>

#include "common/bytes/hex.h"
#include "link/pair_file.h"
#include "link/pairing.h"
#include "platform/gpu/device.h"
#include "platform/process/thread_start.h"
#include "tests/support/env_guard.h"

namespace qvtest {

Proc::Proc(std::vector<std::string> argv, EnvChanges env, bool stdin_pipe) {
    qvplat::SpawnOptions o;
    o.argv = std::move(argv);
    o.env_changes = std::move(env);
    o.in = stdin_pipe ? qvplat::Stdio::pipe() : qvplat::Stdio::null();
    o.out = qvplat::Stdio::pipe();
    o.err = qvplat::Stdio::as_stdout();
    ok_ = qvplat::spawn(o, s_) == qvplat::Err{};
    // Without a child there is nothing to read: the thread is never started, which is why the
    // joins below ask joinable() first.
    if (ok_)
        reader_ = qvplat::start_thread("proc-out", [this] {
            char buf[4096];
            std::size_t got = 0;
            // Ends on an error or on zero bytes, the end of the pipe. The lock is taken only to
            // append, so text() does not wait while a quiet child keeps read() blocked.
            while (s_.out.read(buf, sizeof buf, got) == qvplat::Err{} && got > 0) {
                std::lock_guard g(m_);
                text_.append(buf, got);
            }
        });
}

// The child is ended first, so that its end of the output pipe closes and the reader's loop can
// finish; joining before that could wait forever. The join itself must happen, as destroying a
// joinable std::thread ends the whole test program.
Proc::~Proc() {
    if (s_.process.running()) s_.process.terminate(1);
    s_.in.close();
    if (reader_.joinable()) reader_.join();
}

std::string Proc::text() {
    std::lock_guard g(m_);
    return text_;
}

// Looks 20 times a second through all output since the start, so text printed before the call
// counts at once. A child that has already ended does not cut the wait short.
bool Proc::wait_for(const std::string& part, int seconds) {
    for (int i = 0; i < seconds * 20; ++i) {
        if (text().find(part) != std::string::npos) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

void Proc::say(const std::string& line) { s_.in.write(line + "\n"); }
void Proc::kill() { s_.process.terminate(9); }

int Proc::wait_exit(int seconds) {
    if (!s_.process.wait(seconds * 1000)) return -1;
    // Joining the reader makes the output complete: after an exit code other than the -1 above,
    // text() holds everything the child wrote.
    if (reader_.joinable()) reader_.join();
    return static_cast<int>(s_.process.exit_code());
}

qvplat::sim::Machine SenderWorld::default_machine() {
    auto m = qvplat::sim::basic_machine();
    m.adapters.at(0).vendor = qvplat::gpu::vendor_nvidia;
    return m;
}

SenderWorld::SenderWorld(const qvplat::sim::Machine& m) {
    std::filesystem::create_directories(dir_.path / "local");
    std::filesystem::create_directories(dir_.path / "home");
    machine_ = std::make_unique<qvplat::sim::TempMachine>(m);
}

std::filesystem::path SenderWorld::sim_folder() const { return machine_->folder(); }

// The base for every child of this world. media_peer() puts its secret in place of the empty
// QUORVANE_PEER_SECRETS entry, and sender() lets the caller's extra entries win over these.
EnvChanges SenderWorld::env() const {
    return {
        {"LOCALAPPDATA", (dir_.path / "local").string()},
        {"HOME", (dir_.path / "home").string()},
        {"QUORVANE_SIM", machine_->folder().string()},
        {"QV_FAKE_NOW_UNIX_MS", std::nullopt},
        {"QV_FAULTS", std::nullopt},
        {"QUORVANE_PEER_SECRETS", std::nullopt},
    };
}

std::unique_ptr<Proc> SenderWorld::sender(const std::vector<std::string>& args, const EnvChanges& extra) {
    std::vector<std::string> argv{std::string(QV_BIN_DIR) + "/quorvane"};
    argv.insert(argv.end(), args.begin(), args.end());
    EnvChanges e = env();
    for (const auto& [k, v] : extra) e[k] = v;
    return std::make_unique<Proc>(argv, e);
}

int SenderWorld::run_sender(const std::vector<std::string>& args, std::string& out, int seconds,
                            const EnvChanges& extra) {
    auto p = sender(args, extra);
    const int code = p->wait_exit(seconds);
    out = p->text();
    return code;
}

std::unique_ptr<Proc> SenderWorld::paired_media(int port, const std::string& answer,
                                                const std::vector<std::string>& control_extra,
                                                const std::vector<std::string>& media_extra) {
    const auto script = root() / "status.json";
    std::ofstream(script) << answer << "\n";
    const std::string secret = pair("STREAMPC", port, script, control_extra);
    if (secret.size() != 64) return nullptr;
    return media_peer(port, secret, media_extra);
}

std::string SenderWorld::pair(const std::string& name, int media_port, const std::filesystem::path& status_script,
                              const std::vector<std::string>& extra) {
    std::vector<std::string> argv{std::string(QV_BIN_DIR) + "/quorvane-peer", "--listen", "127.0.0.1:0", "--pair",
                                  "--name", name, "--media-port", std::to_string(media_port)};
    if (!status_script.empty()) {
        argv.push_back("--status-script");
        argv.push_back(status_script.string());
    }
    argv.insert(argv.end(), extra.begin(), extra.end());
    control_ = std::make_unique<Proc>(argv, env(), true);
    if (!control_->wait_for("pair-code ", 10)) return {};
    const std::string t = control_->text();
    // Takes the rest of the line after the key: "listening 40123" gives "40123". Only "pair-code "
    // was waited for, so the "listening " line has to be printed before it.
    auto field = [&](const std::string& key) {
        const auto at = t.find(key);
        return t.substr(at + key.size(), t.find('\n', at) - at - key.size());
    };
    const std::string port = field("listening ");
    const std::string code = field("pair-code ");
    std::string out;
    if (run_sender({"--pair", code, "--rx", "127.0.0.1:" + port}, out) != 0) return {};
    // load_pairing() runs in the test's own process, not in a child, so this world's variables
    // must be set here for it to find the file the sender has just written.
    EnvGuard guard;
    for (const auto& [k, v] : env()) guard.set(k, v);
    qvlink::Pairing p = qvlink::load_pairing();
    std::string hex = p.paired ? qv::hex_lower(p.secret.data(), p.secret.size()) : std::string();
    p.wipe_secret();
    return hex;
}

std::unique_ptr<Proc> SenderWorld::media_peer(int port, const std::string& secret_hex,
                                              const std::vector<std::string>& extra) {
    EnvChanges e = env();
    e["QUORVANE_PEER_SECRETS"] = secret_hex;
    std::vector<std::string> argv{std::string(QV_BIN_DIR) + "/quorvane-peer", "--media", std::to_string(port),
                                  "--bind", "127.0.0.1", "--passphrase-from-pairing"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    auto p = std::make_unique<Proc>(argv, e, true);
    // The result is not passed on: after 10 seconds without the line the child is returned all the
    // same.
    p->wait_for("listening " + std::to_string(port), 10);
    return p;
}

std::string SenderWorld::read(const std::string& file_name) const {
    std::ifstream in(data() / file_name, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

PeerSummary peer_summary(const std::string& text, int conn, const char* pid) {
    PeerSummary s;
    const std::string head = "summary " + std::to_string(conn) + " pid " + pid + " ";
    const auto at = text.find(head);
    if (at == std::string::npos) return s;
    const std::string line = text.substr(at + head.size(), text.find('\n', at) - at - head.size());
    // Both kinds of line start with "frames", so the count of matches cannot tell them apart; keys
    // can. On "frames 200 level -12 tone 440" this scan stores 200, stops at "level" and leaves
    // keys at -1, and the second scan reads the level and the tone.
    if (std::sscanf(line.c_str(), "frames %ld keys %ld counters %ld first %ld last %ld increasing %ld", &s.frames,
                    &s.keys, &s.counters, &s.first, &s.last, &s.increasing) >= 1 &&
        s.keys >= 0)
        return s;
    std::sscanf(line.c_str(), "frames %ld level %lf tone %lf", &s.frames, &s.level, &s.tone);
    return s;
}

namespace {

// Gives the standard output alone. A tool that cannot be started gives "", and the exit code is
// not looked at, so callers judge by what came out.
std::string command_output(const std::vector<std::string>& argv) {
    qvplat::SpawnOptions o;
    o.argv = argv;
    o.in = qvplat::Stdio::null();
    o.out = qvplat::Stdio::pipe();
    o.err = qvplat::Stdio::null();
    qvplat::Spawned s;
    if (qvplat::spawn(o, s) != qvplat::Err{}) return {};
    std::string text;
    char buf[65536];
    std::size_t got = 0;
    while (s.out.read(buf, sizeof buf, got) == qvplat::Err{} && got > 0) text.append(buf, got);
    // Waits only after the pipe is drained. The other way round, a child with more output than the
    // pipe holds would block on writing and not exit.
    s.process.wait(30000);
    return text;
}

}  // namespace

std::string probe_streams(const std::filesystem::path& ts) {
    const std::string raw = command_output({"ffprobe", "-v", "error", "-count_frames", "-show_entries",
                                            "stream=codec_name,width,height,nb_read_frames", "-of", "csv=p=0",
                                            ts.string()});
    return raw;
}

bool sound_of(const std::filesystem::path& ts, double from_s, double to_s, double& hz, double& db) {
    const std::string raw = command_output({"ffmpeg", "-v", "error", "-i", ts.string(), "-map", "0:a:0", "-af", "pan=mono|c0=c0",
                                            "-f", "f32le", "-"});
    // Samples are 4-byte floats of the first channel. No rate is asked of ffmpeg, so the sound
    // must be 48 kHz for the times to fit: 1.0 to 2.0 s is samples 48000 to 96000.
    const std::size_t n = raw.size() / 4;
    const auto a = static_cast<std::size_t>(from_s * 48000), b = static_cast<std::size_t>(to_s * 48000);
    // The loop compares each sample with the one before it, so a range that starts at 0 is
    // refused, as are an empty one and one past the end of the sound.
    if (a < 1 || b <= a || n < b) return false;
    std::vector<float> x(n);
    std::memcpy(x.data(), raw.data(), n * 4);
    int crossings = 0;
    double sum = 0;
    for (std::size_t i = a; i < b; ++i) {
        if ((x[i - 1] < 0) != (x[i] < 0)) ++crossings;
        sum += static_cast<double>(x[i]) * x[i];
    }
    // A sine crosses zero twice in a cycle: 880 crossings in one second are 440 Hz.
    hz = crossings / 2.0 / (to_s - from_s);
    // The floor of 1e-12 makes pure silence -120 dB instead of the logarithm of zero. A full-scale
    // sine has a mean square of 0.5 and reads about -3 dB.
    db = 10.0 * std::log10(std::max(sum / static_cast<double>(b - a), 1e-12));
    return true;
}

bool pixel_at_time(const std::filesystem::path& ts, double seconds, int w, int h, int x, int y, int rgb[3]) {
    char when[32];
    std::snprintf(when, sizeof when, "%.3f", seconds);
    const std::string raw =
        command_output({"ffmpeg", "-v", "error", "-i", ts.string(), "-vf", std::string("select=gte(t\\,") + when + ")",
                        "-frames:v", "1", "-f", "rawvideo", "-pix_fmt", "rgb24", "-"});
    // Too few bytes means no picture at or after that time. Nothing is scaled, so w and h must be
    // the stream's own size, or the offset below lands on another pixel.
    if (raw.size() < static_cast<std::size_t>(w) * h * 3) return false;
    const std::size_t at = (static_cast<std::size_t>(y) * w + x) * 3;
    // Through unsigned char, as a plain char may be signed and turn 200 into -56.
    for (int c = 0; c < 3; ++c) rgb[c] = static_cast<unsigned char>(raw[at + c]);
    return true;
}

std::vector<FrameLuma> frame_lumas(const std::filesystem::path& ts) {
    const std::string times = command_output({"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                                              "frame=pts_time", "-of", "csv=p=0", ts.string()});
    // Each picture shrunk to one grey pixel by area averaging: its mean.
    const std::string means = command_output({"ffmpeg", "-v", "error", "-i", ts.string(), "-map", "0:v:0", "-vf",
                                              "scale=1:1:flags=area", "-fps_mode", "passthrough", "-pix_fmt", "gray",
                                              "-f", "rawvideo", "-"});
    std::vector<FrameLuma> out;
    std::istringstream in(times);
    std::string line;
    // Pairs the n-th time with the n-th grey byte. That holds because passthrough keeps ffmpeg
    // from repeating or dropping pictures to even out the rate; the shorter list ends the result.
    for (std::size_t i = 0; std::getline(in, line) && i < means.size(); ++i)
        out.push_back({std::atof(line.c_str()), static_cast<unsigned char>(means[i])});
    return out;
}

std::vector<std::string> picture_types(const std::filesystem::path& ts) {
    const std::string raw = command_output(
        {"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries", "frame=pict_type", "-of", "csv=p=0", ts.string()});
    std::vector<std::string> out;
    std::istringstream in(raw);
    for (std::string line; std::getline(in, line);)
        if (!line.empty()) out.push_back(line);
    return out;
}

long skipped_in_stalls(const std::string& sender_text) {
    std::istringstream in(sender_text);
    long total = 0;
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("stall ", 0) != 0) continue;
        const auto at = line.find(", skipped ");
        // 10 is the length of ", skipped ", and atol stops at the comma after the number: ",
        // skipped 9, ..." adds 9.
        if (at != std::string::npos) total += std::atol(line.c_str() + at + 10);
    }
    return total;
}

namespace {

// Where a sender's per-second line ("    12s out  30 fps ...") puts its "s out "
// (npos for any other line).
std::size_t second_line_at(const std::string& line) {
    const auto s_out = line.find("s out ");
    // Something other than a space must stand before "s out ": in "    12s out " the text starts
    // at 4 and the mark is at 6.
    return s_out != std::string::npos && line.find_first_not_of(' ') < s_out ? s_out : std::string::npos;
}

}  // namespace

std::string sender_trouble(const std::string& sender_text) {
    std::istringstream in(sender_text);
    std::string second = "in the first second", out;
    for (std::string line; std::getline(in, line);) {
        const auto s_out = second_line_at(line);
        // A per-second line only moves the label on, to "after second 12" for "    12s out ";
        // trouble lines that follow carry it until the next one.
        if (s_out != std::string::npos)
            second = "after second " + line.substr(line.find_first_not_of(' '), s_out - line.find_first_not_of(' '));
        else if (line.rfind("stall ", 0) == 0 || line.find("underruns:") != std::string::npos ||
                 line.find("capture late:") != std::string::npos || line.find("sound dropped:") != std::string::npos)
            out += "  " + second + ": " + line.substr(line.find_first_not_of(' ')) + "\n";
    }
    return out.empty() ? "the sender printed no stall and no underrun\n" : "the sender's stalls and underruns:\n" + out;
}

namespace {

// Whether a "capture late: ..." line names a capture whose thread woke at
// least kCaptureWokeLateS late.
bool names_a_late_wake(const std::string& line) {
    static const std::regex entry(R"(([0-9]+) ms \(taking it ([0-9.]+) ms, handing it over ([0-9.]+) ms\))");
    for (std::sregex_iterator it(line.begin(), line.end(), entry), end; it != end; ++it) {
        // What is left of the delay after taking and handing over is the late wake: 55 ms with 3.0
        // and 2.0 leaves 50 and counts, 55 ms with 20.0 and 2.0 leaves 33 and does not.
        const double woke_ms = std::stod((*it)[1]) - std::stod((*it)[2]) - std::stod((*it)[3]);
        if (woke_ms >= kCaptureWokeLateS * 1000.0) return true;
    }
    return false;
}

}  // namespace

bool ran_dry_as_a_capture_woke_late(const std::string& sender_text) {
    std::istringstream in(sender_text);
    // Lines of one second follow its "  12s out ..." line; a packet that came
    // late is timed when it arrives, which may be in the second after.
    int dry_in = -2, second = 0;
    for (std::string line; std::getline(in, line);) {
        // The underrun has to come first, in the same second or the one before. As dry_in starts
        // at -2, a late capture in second 0 with no underrun yet is 2 away and does not count.
        if (second_line_at(line) != std::string::npos)
            ++second;
        else if (line.find("        underruns:") == 0)
            dry_in = second;
        else if (line.find("        capture late:") == 0 && second - dry_in <= 1 && names_a_late_wake(line))
            return true;
    }
    return false;
}

std::string sound_dropped_line(const std::string& sender_text) {
    std::istringstream in(sender_text);
    // The mark includes its indent of eight spaces, which substr(8) then cuts off.
    for (std::string line; std::getline(in, line);)
        if (line.find("        sound dropped:") == 0) return line.substr(8);
    return {};
}

}  // namespace qvtest
