/*
 * Gives callers the audio endpoints, sessions and packet captures of the simulated machine. The
 * open functions check the endpoint and return a SoundCapture; a reader then loops over wait,
 * next_packet_size and get_packet. SimCapture computes samples from the device clock when they are
 * asked for, while ScriptedCapture replays packets stored earlier under a name. Queries take a
 * fresh audio model on each call, so they see changes made between calls. DefaultEndpointWatch
 * polls the default endpoint on its own thread and reports changes.
 */
#include "platform/audio/sound_capture.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <map>
#include <mutex>

#include "platform/ascii.h"
#include "platform/system/clock.h"
#include "platform/fault.h"
#include "platform/sim/audio_model.h"
#include "platform/system/standin_cpu.h"
#include "platform/process/thread_start.h"

namespace qvplat {
namespace {

namespace sim = qvplat::sim;

// Seconds from a counter taken as 100 ns ticks: 25000000 gives 2.5. Packet timestamps are scaled
// back by the same factor.
double now_s() { return static_cast<double>(perf_counter()) / 1e7; }

HResult from_err(Err e) {
    if (e == Err::ok) return hr_ok;
    if (e == Err::file_not_found) return hr_not_found;
    if (e == Err::invalid_parameter) return 0x80070057;  // invalid argument
    return hr_fail;
}

// A capture on the simulated machine: device samples taken on the endpoint's
// clock, one packet per packet_ms, ready once its last sample has played.
class SimCapture : public SoundCapture {
public:
    enum class Kind { device, process, mic };

    SimCapture(Kind kind, std::string endpoint, const sim::AudioClock& clock, sim::SessionFilter filter)
        : kind_(kind), endpoint_(std::move(endpoint)), clock_(clock), filter_(filter) {
        channels_ = kind == Kind::mic ? 1 : 2;
        packet_ = 48 * clock_.packet_ms;
        const std::int64_t at = sim::device_sample_at(clock_, now_s());
        // Starts on a packet boundary at or before the present: with 10 ms packets of 480 samples,
        // sample 1000 gives 960, so the first packet covers 960 to 1439 and is ready at the time
        // of sample 1440.
        next_ = (at / packet_) * packet_;
    }

    // Sleeps until the packet is ready or the timeout ends, whichever is sooner, then reads the
    // clock again; 0 just polls. The endpoint is not looked at here, so a lost device shows up in
    // next_packet_size.
    bool wait(int ms) override {
        const double ready_at = sim::device_sample_time(clock_, next_ + packet_);
        const double wait_s = std::min(static_cast<double>(ms) / 1000.0, ready_at - now_s());
        if (wait_s > 0) std::this_thread::sleep_for(std::chrono::duration<double>(wait_s));
        return now_s() >= ready_at;
    }

    // Refreshes model_ and checks the endpoint before looking at the clock. It reports one packet
    // at most, even when the reader is several behind; the others follow as get_packet moves next_
    // on.
    HResult next_packet_size(std::uint32_t& frames) override {
        frames = 0;
        model_ = sim::audio_model();
        if (const HResult hr = check(); hr != hr_ok) return hr;
        if (now_s() >= sim::device_sample_time(clock_, next_ + packet_)) frames = static_cast<std::uint32_t>(packet_);
        return hr_ok;
    }

    HResult get_packet(SoundPacket& p) override {
        const StandInWork simulated(StandIn::system);   // the sessions' sound is the machine's making
        std::uint32_t frames = 0;
        // This call also loads model_, which the code below reads. On a failure p keeps its former
        // contents, and with no packet ready it comes back empty with hr_ok.
        if (const HResult hr = next_packet_size(frames); hr != hr_ok) return hr;
        p.frames = frames;
        p.flags = 0;
        p.qpc = 0;
        p.data.assign(static_cast<std::size_t>(frames) * channels_, 0.0f);
        if (frames == 0) return hr_ok;
        const sim::AudioEndpoint* mic = kind_ == Kind::mic ? model_->capture_endpoint(endpoint_) : nullptr;
        // Which sessions are heard is settled once per packet, not per sample.
        const auto heard = mic ? std::vector<const sim::SimSession*>{} : sim::loopback_sessions(*model_, endpoint_, filter_);
        bool all_zero = true;
        for (std::uint32_t i = 0; i < frames; ++i) {
            const double t = sim::device_sample_time(clock_, next_ + i);
            const double v = mic ? sim::sound_value(mic->sound, t, mic->wav) : sim::loopback_value(*model_, heard, t);
            const auto f = static_cast<float>(v);
            if (f != 0.0f) all_zero = false;
            for (int c = 0; c < channels_; ++c) p.data[i * channels_ + c] = f;
        }
        std::uint32_t scripted = 0;
        // The script repeats: with 3 entries, the packet numbered 4 from zero uses entry 1.
        if (mic && !mic->flags_script.empty()) scripted = mic->flags_script[packets_ % mic->flags_script.size()];
        // The mask keeps flag_no_qpc out of what the reader sees; further down that flag leaves
        // the timestamp at 0.
        p.flags = scripted & (packet_discontinuity | packet_silent | packet_timestamp_error);
        if (all_zero) p.flags |= packet_silent;
        // A scripted silent flag also wipes real sound, so flag and data agree.
        if (p.flags & packet_silent) std::fill(p.data.begin(), p.data.end(), 0.0f);
        if (!(scripted & sim::flag_no_qpc)) {
            const double t0 = sim::device_sample_time(clock_, next_) + sim::packet_jitter_s(clock_, endpoint_, next_ / packet_);
            p.qpc = std::llround(t0 * 1e7);
        }
        // Advances by whole packets of device samples, not by wall time, so late reading loses
        // nothing.
        next_ += packet_;
        ++packets_;
        return hr_ok;
    }

    std::uint32_t root_ = 0;

private:
    HResult check() const {
        if (kind_ == Kind::mic) {
            const sim::AudioEndpoint* e = model_->capture_endpoint(endpoint_);
            return e && e->active() ? hr_ok : hr_device_invalidated;
        }
        const sim::AudioEndpoint* e = model_->render_endpoint(endpoint_);
        if (!e || !e->active()) return hr_device_invalidated;
        // The own process passes although the machine may not list it, as in
        // open_process_loopback.
        if (kind_ == Kind::process && root_ != static_cast<std::uint32_t>(::getpid()) && !model_->alive(root_))
            return hr_device_invalidated;
        return hr_ok;
    }

    Kind kind_;
    std::string endpoint_;
    sim::AudioClock clock_;
    sim::SessionFilter filter_;
    std::int64_t packet_ = 480;
    std::int64_t next_ = 0;
    std::uint64_t packets_ = 0;
    std::shared_ptr<const sim::AudioModel> model_;
};

// Replays a fixed list with no clock. An entry holding an error is reported by next_packet_size as
// often as asked, and only get_packet steps past it. After the last entry wait returns false, and
// both calls give hr_ok with no frames.
class ScriptedCapture : public SoundCapture {
public:
    explicit ScriptedCapture(std::vector<ScriptedPacket> p) : packets_(std::move(p)) {
        channels_ = packets_.empty() ? 2 : packets_.front().channels;
    }
    bool wait(int) override { return at_ < packets_.size(); }
    HResult next_packet_size(std::uint32_t& frames) override {
        frames = 0;
        if (at_ >= packets_.size()) return hr_ok;
        if (packets_[at_].hr != hr_ok) return packets_[at_].hr;
        frames = packets_[at_].frames;
        return hr_ok;
    }
    HResult get_packet(SoundPacket& p) override {
        p = SoundPacket{};
        if (at_ >= packets_.size()) return hr_ok;
        const ScriptedPacket& s = packets_[at_++];
        if (s.hr != hr_ok) return s.hr;
        p.frames = s.frames;
        p.flags = s.flags;
        p.qpc = s.qpc;
        p.data.assign(static_cast<std::size_t>(s.frames) * s.channels, s.value);
        return hr_ok;
    }

private:
    std::vector<ScriptedPacket> packets_;
    std::size_t at_ = 0;
};

SoundSession platform_session(const sim::AudioModel& m, const sim::SimSession& s, double t) {
    SoundSession o;
    o.pid = s.pid;
    o.endpoint = s.endpoint;
    o.state = s.state;
    o.identifier = s.identifier;
    o.volume = s.volume;
    o.muted = s.muted;
    o.has_control2 = !s.no_control2;
    o.has_meter = !s.no_meter;
    o.has_volume = !s.no_volume;
    o.volume_read_ok = !s.volume_read_fails;
    // Without a meter the peak stays 0, so has_meter must be read to tell that from silence.
    o.peak = o.has_meter ? sim::session_peak(m, s, t) : 0.0;
    return o;
}

std::mutex g_script_lock;
std::map<std::string, std::vector<ScriptedPacket>, std::less<>> g_scripts;

}  // namespace

HResult open_device_enumerator() { return fault::armed("audio.enumerator.fail") ? hr_fail : hr_ok; }

HResult playback_endpoints(std::vector<PlaybackEndpoint>& out) {
    out.clear();
    if (fault::hit("audio.enumerator.fail")) return hr_fail;
    if (fault::hit("audio.endpoints.fail")) return hr_fail;
    const auto m = sim::audio_model();
    for (auto& e : m->render) {
        // An inactive endpoint is never marked as default, even if it holds the console role.
        out.push_back({e.id, e.name, e.state, e.active() && e.is_default("console")});
    }
    return hr_ok;
}

std::string default_playback_endpoint(std::string_view role) { return sim::audio_model()->default_render(role); }

HResult sound_sessions(std::vector<SoundSession>& out) {
    out.clear();
    const auto m = sim::audio_model();
    const double t = now_s();
    for (auto& s : m->sessions)
        out.push_back(platform_session(*m, s, t));
    return hr_ok;
}

HResult endpoint_sessions(std::string_view endpoint_id, std::vector<SoundSession>& out) {
    out.clear();
    const auto m = sim::audio_model();
    const sim::AudioEndpoint* e = m->render_endpoint(endpoint_id);
    if (!e) return hr_not_found;
    if (e->fail_session_manager) return hr_fail;
    const double t = now_s();
    for (auto& s : m->sessions)
        if (ascii_iequal(s.endpoint, e->id))
            out.push_back(platform_session(*m, s, t));
    return hr_ok;
}

HResult endpoint_peak(std::string_view endpoint_id, double& peak) {
    peak = 0.0;
    const auto m = sim::audio_model();
    const sim::AudioEndpoint* e = m->render_endpoint(endpoint_id);
    if (!e) return hr_not_found;
    if (!e->active()) return hr_device_invalidated;
    const double t = now_s();
    // Looks back over 480 samples at 48 kHz, the last 10 ms, and keeps the largest magnitude.
    for (int i = 0; i < 480; ++i) peak = std::max(peak, std::fabs(sim::loopback_value(*m, e->id, sim::SessionFilter{}, t - i / 48000.0)));
    return hr_ok;
}

HResult set_session_volume(std::uint32_t pid, double volume) {
    const auto m = sim::audio_model();
    // One refusing session of the process fails the call before any volume is changed.
    for (auto& s : m->sessions)
        if (s.pid == pid && s.volume_set_fails) return hr_fail;
    return from_err(sim::set_session_volume(pid, volume));
}

HResult set_session_mute(std::uint32_t pid, bool muted) { return from_err(sim::set_session_mute(pid, muted)); }

HResult open_device_loopback(std::string_view endpoint_id, std::unique_ptr<SoundCapture>& out) {
    out.reset();
    const auto m = sim::audio_model();
    const sim::AudioEndpoint* e = m->render_endpoint(endpoint_id);
    if (!e) return hr_not_found;
    if (!e->active()) return hr_device_invalidated;
    out = std::make_unique<SimCapture>(SimCapture::Kind::device, e->id, e->clock, sim::SessionFilter{});
    return hr_ok;
}

HResult open_process_loopback(std::uint32_t pid, ProcessLoopback mode, std::unique_ptr<SoundCapture>& out) {
    out.reset();
    const auto m = sim::audio_model();
    // The caller's own process is alive even when the machine does not list it.
    const bool self = pid == static_cast<std::uint32_t>(::getpid());
    if (!self && !m->alive(pid)) return hr_not_found;
    // The capture runs on the console default endpoint, whichever endpoint the process plays on.
    const std::string id = m->default_render("console");
    const sim::AudioEndpoint* e = m->render_endpoint(id);
    if (!e) return hr_not_found;
    // Returned at once; the timeout is not waited out.
    if (e->fail_process_loopback_timeout) return hr_timeout;  // no completion within 5000 ms
    sim::SessionFilter f;
    f.kind = mode == ProcessLoopback::include_tree ? sim::SessionFilter::include_tree : sim::SessionFilter::exclude_tree;
    f.root = pid;
    auto cap = std::make_unique<SimCapture>(SimCapture::Kind::process, e->id, e->clock, f);
    cap->root_ = pid;
    out = std::move(cap);
    return hr_ok;
}

HResult open_microphone(std::string_view endpoint_id, std::unique_ptr<SoundCapture>& out, std::string* step) {
    out.reset();
    // Set before the lookup, so a missing or inactive endpoint is reported under this step.
    if (step) *step = "open device";
    const auto m = sim::audio_model();
    const sim::AudioEndpoint* e = m->capture_endpoint(endpoint_id);
    if (!e) return hr_not_found;
    if (!e->active()) return hr_device_invalidated;
    // In the order of opening, so the first failure wins: with both activate and initialize
    // failing, step says activate.
    const std::pair<std::uint32_t, const char*> steps[] = {
        {e->fail_open, "open device"}, {e->fail_activate, "activate"}, {e->fail_initialize, "initialize"}};
    for (auto& [hr, name] : steps)
        if (hr != 0) {
            if (step) *step = name;
            return hr;
        }
    if (step) step->clear();
    out = std::make_unique<SimCapture>(SimCapture::Kind::mic, e->id, e->clock, sim::SessionFilter{});
    return hr_ok;
}

bool capture_devices_start() {
    const auto m = sim::audio_model();
    // One failing microphone fails the whole start; with no microphones it succeeds.
    for (auto& e : m->capture)
        if (e.fail_startup != 0) return false;
    return true;
}

std::string microphone_endpoint(std::string_view device_id) {
    const auto m = sim::audio_model();
    // An empty ID matches nothing, so endpoints without a device ID are not picked by accident.
    for (auto& e : m->capture)
        if (!device_id.empty() && ascii_iequal(e.device_id, device_id)) return e.id;
    return {};
}

void set_packet_script(std::string name, std::vector<ScriptedPacket> packets) {
    std::lock_guard<std::mutex> hold(g_script_lock);
    // Replaces an earlier script of the same name; captures already open keep their own copy.
    g_scripts[std::move(name)] = std::move(packets);
}

HResult open_scripted(std::string_view name, std::unique_ptr<SoundCapture>& out) {
    out.reset();
    std::lock_guard<std::mutex> hold(g_script_lock);
    const auto it = g_scripts.find(name);
    if (it == g_scripts.end()) return hr_not_found;
    out = std::make_unique<ScriptedCapture>(it->second);
    return hr_ok;
}

DefaultEndpointWatch::DefaultEndpointWatch(std::function<void(const std::string&)> on_change) {
    // Read before the thread starts, so a change right after construction is still noticed.
    std::string first = default_playback_endpoint();
    thread_ = start_thread("default watch", [this, seen = std::move(first), cb = std::move(on_change)]() mutable {
        while (!stop_.load()) {
            // Waits 100 ms in 10 ms steps so that destruction is quick. A change undone within one
            // round goes unseen.
            for (int i = 0; i < 10 && !stop_.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
            if (stop_.load()) break;
            std::string now = default_playback_endpoint();
            if (now != seen) {
                seen = now;
                changes_.fetch_add(1);
                // Runs on the watch thread. It must not destroy the watch, because the destructor
                // would then join its own thread.
                if (cb) cb(now);
            }
        }
    });
}

DefaultEndpointWatch::~DefaultEndpointWatch() {
    stop_.store(true);
    if (thread_.joinable()) thread_.join();
}

}  // namespace qvplat
