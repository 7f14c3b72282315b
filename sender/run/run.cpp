// The sender role: the command line, its one-shot tools and the start-up
// decisions up to the point where the stream would be opened.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "common/process/roles.h"
#include "capture/anticheat.h"
#include "common/files/data_folder.h"
#include "common/time.h"
#include "common/files/file_read.h"
#include "common/files/lock_file.h"
#include "common/text/text.h"
#include "link/pair_client.h"
#include "link/pair_file.h"
#include "link/pairing.h"
#include "link/remote_bind.h"
#include "platform/system/clock.h"
#include "platform/process/process.h"
#include "platform/keys/crypto.h"
#include "sender/start/args.h"
#include "sender/start/exit_code.h"
#include "sender/start/link_target.h"
#include "sender/start/route_probe.h"
#include "sender/status/sender_state.h"
#include "sender/status/status_file.h"
#include "sender/status/status_texts.h"
#include "sender/loop/stop_signals.h"
#include "sender/run/picture_prep.h"
#include "sender/run/stream.h"
#include "sender/start/tools.h"

namespace qvsend {
namespace {

// Writes by length, so a percent sign or a zero byte in the text goes out unchanged.
void err_line(const std::string& text) {
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
}
void out_line(const std::string& text) {
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
}

// Goes from cheap to costly: the usage, the stored pairing and the start check are settled before
// the code is exchanged with the other PC, so a refusal there leaves the stored pairing as it was.
int pairing_mode(const SenderSettings& s) {
    if (!pair_usage_ok(s.pair_code, s.rx)) {
        err_line(pair_usage_text);
        return exit_refused;
    }
    std::string host;
    int port = 0;
    split_rx(s.rx, host, port);
    qvlink::PairFile file;
    std::string msg = qvlink::read_pair_file(file);
    if (!msg.empty()) {
        out_line(msg + "\n");
        return exit_pairing;
    }
    if (file.status == 1 && !s.replace) {
        file.wipe();
        out_line("This PC is already paired with a streaming PC. Use the Quorvane window to replace it, or add "
                 "--replace.\n");
        return exit_not_found;
    }
    // Lives to the end of the function, so it is still held while the new pairing is agreed and
    // saved.
    qv::LockFile op = qv::open_pair_op_lock();  // closed on every way out
    msg = qvlink::check_pair_start(op, file);
    if (!msg.empty()) {
        file.wipe();
        out_line(msg + "\n");
        return exit_pairing;
    }
    qvlink::Pairing fresh;
    msg = qvlink::pair_with_code(host, port, s.pair_code, fresh);
    // Saving is tried only after a successful exchange; msg then carries the error of whichever
    // step failed.
    if (msg.empty()) msg = qvlink::save_pairing(fresh, file);
    // Copied out first, so the success line does not depend on `fresh` after its wipe.
    const std::string name = fresh.name;
    fresh.wipe_secret();
    file.wipe();
    if (!msg.empty()) {
        out_line(msg + "\n");
        return exit_pairing;
    }
    out_line("Paired with " + name + ". Start sending with: qv_sender --to-rx --window <game>\n");
    return exit_ok;
}

// The paired Streaming PC as the target. Leaves the URL and the passphrase
// for the dial; -1 to go on, else the exit code.
int link_target(SenderSettings& s, bool& remote, std::string& passphrase, qvlink::Pairing& keep) {
    // Loads the stored pairing, measures the route when the address calls for it, then fills the
    // passphrase, the URL and the name shown in the status. The caller gets its own copy of the
    // pairing in `keep`.
    qvlink::Pairing p = qvlink::load_pairing();
    if (!p.paired) {
        err_line(qvlink::has_legacy_pair_file()
                     ? "Pair again: this version uses a safer pairing (qv_sender --pair CODE --rx LIVE-PC)\n"
                     : "Not paired with a streaming PC yet: run qv_sender --pair CODE --rx LIVE-PC first\n");
        return exit_pairing;
    }
    remote = false;
    // Other addresses skip the probe: remote stays false and no route line is printed.
    if (is_cgnat_host(p.host)) {
        const auto best = probe_round_trip(connect_probe(p.host, p.control_port), sleep_for_ms);
        const RouteOutcome r = route_decision(best, s);
        remote = r.remote;
        out_line(r.line);
    }
    sender_state().srt_latency_ms.store(s.latency_ms);
    {
        // The assignment copies the text, so the temporary's own bytes are overwritten before they
        // are freed.
        std::string temp = qvlink::srt_passphrase(p.secret.data());
        passphrase = temp;
        qvplat::secure_zero(temp.data(), temp.size());
    }
    if (qvlink::pairing_bound_by_invite(p.kid)) {
        err_line(std::string(qvlink::invite_refusal_text) + "\n");
        return exit_pairing;
    }
    s.url = build_srt_url(p.host, p.media_port, s.latency_ms);
    {
        // status_mu guards rx_name; the block releases it before the pairing is copied.
        std::lock_guard<std::mutex> lock(sender_state().status_mu);
        sender_state().rx_name = p.name.empty() ? "Streaming PC" : p.name;
    }
    // The secret lives on in `keep`, which the caller wipes, so the local copy can be cleared now.
    keep = p;
    p.wipe_secret();
    return -1;
}

// A file that cannot be read counts as no stored offset, not as an error.
std::optional<std::string> read_av_offset_file() {
    std::string text;
    if (!qv::read_file_max(qv::data_folder() / "av-offset.txt", 4096, text)) return std::nullopt;
    return text;
}

}  // namespace

// Runs the role as a chain of stages: parsing, combination checks, one-shot tools, pairing, the
// target, the offset, FFmpeg, the claim and finally the stream. A stage can end the run with its
// exit code, so the later ones may rely on what the earlier ones settled in `s`.
int sender_run(const std::vector<std::u16string>& args) {
    SenderSettings s;
    ParseContext pc;
    pc.own_pid = qvplat::current_process_id();
    pc.now_tick_ms = qvplat::tick_count_ms();
    Verdict v = parse_sender_args(args, s, pc);
    if (v.ends()) {
        err_line(v.err);
        return v.code;
    }
    CheckContext cc;
    // An unset variable gives a null pointer, which must not reach the assignment; qsv_env then
    // keeps its default.
    if (const char* q = std::getenv("QUORVANE_QSV")) cc.qsv_env = q;
    // Passed as a callable, so the system is looked at only if the check asks. The second test
    // runs only when the first says no.
    cc.anticheat_active = [] { return qvcap::anticheat_safe_active() || qvcap::anticheat_running(); };
    v = check_combinations(s, cc);
    if (v.ends()) {
        err_line(v.err);
        return v.code;
    }
    // The tools return before init_status_file, so a one-shot call does not set up a sender's
    // status.
    if (s.list_personal_devices) return run_device_list_tool();
    if (s.tool != Tool::none) return run_audio_tool(s);
    sender_state().card_mode.store(s.card);
    init_status_file(s.status_inst);

    if (s.remote_invite) {
        out_line("Remote is not part of this version.\n");
        return exit_not_found;
    }
    if (s.pair_given) return pairing_mode(s);

    bool remote = false;
    std::string passphrase;
    // Holds a reference, so it clears whatever the passphrase contains at the time of return.
    // Being declared after the string, it is destroyed first, while the bytes are still there.
    struct Wipe {
        std::string& t;
        ~Wipe() { qvplat::secure_zero(t.data(), t.size()); }
    } wipe_pass{passphrase};
    StreamStart start;
    // Does the same for the pairing that link_target copies into `start`, which has to keep its
    // secret until stream_run is done.
    struct WipePairing {
        qvlink::Pairing& p;
        ~WipePairing() { p.wipe_secret(); }
    } wipe_pairing{start.pairing};
    if (s.to_rx) {
        const int code = link_target(s, remote, passphrase, start.pairing);
        if (code >= 0) return code;
    }
    apply_calibration(s, qv::data_folder());
    // An offset given on the command line keeps the file from being read at all.
    const AvOffset av = decide_av_offset(s, s.av_offset_given ? std::nullopt : read_av_offset_file());
    sender_state().av_offset_s.store(av.seconds);
    out_line(av.line());
    // Must follow link_target, so that the check sees the URL filled in there.
    if (!usage_ok(s)) {
        err_line(usage_text);
        return exit_refused;
    }
    // Must come before draw_slate, which takes its width and height from `s`.
    picture_size_rule(s, remote);
    if (!s.camera.empty()) {
        {
            std::lock_guard<std::mutex> lock(sender_state().status_mu);
            sender_state().camera_off_reason = 9;
        }
        // Emptied so that the later stages, which work from `s`, find no camera asked for.
        s.camera.clear();
        out_line("Camera off: not_yet (this build sends no real camera yet)\n");
    }
    // The slate is drawn beside FFmpeg's load and the encoders' opening.
    run::PicturePrep pictures;
    // From here an early return waits in the destructor of `pictures` until the drawing thread has
    // ended.
    pictures.draw_slate(s.width, s.height);
    if (const int r = stream_load_ffmpeg(s); r != 0) return r;
    StopChannels stops(sender_state(), qv::data_folder(), s.status_inst, s.stop_gen);
    qvplat::KernelHandle stop_event;
    qvplat::File lease;  // held until the process ends
    const int claimed =
        claim_single_sender(sender_state(), qv::data_folder(), s.to_rx, s.synthetic, stops, stop_event, lease);
    // This way out never reaches stream_run, so the last status is brought up to date and written
    // here.
    if (claimed == exit_stop_early) {
        update_status_texts(sender_state(), qv::now_seconds());
        write_sender_status(0);
    }
    // A negative result means the claim succeeded and the run goes on; zero or more is the exit
    // code.
    if (claimed >= 0) return claimed;
    // The pointers lead to locals of this function, so they hold only until stream_run returns and
    // must not be kept by anything that outlives it.
    start.settings = &s;
    start.passphrase = &passphrase;
    start.stops = &stops;
    start.stop_event = &stop_event;
    start.pictures = &pictures;
    return stream_run(start);
}

}  // namespace qvsend

namespace qv {

int run(int argc, char** argv) {
    std::vector<std::u16string> args;
    args.reserve(static_cast<std::size_t>(argc));
    // The program name at index 0 is passed on too, and a null entry becomes an empty string, so
    // positions match argv.
    for (int i = 0; i < argc; ++i) args.push_back(qv::to_utf16(argv[i] ? argv[i] : ""));
    return qvsend::sender_run(args);
}

}  // namespace qv
