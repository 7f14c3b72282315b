// The shutdown of a sending run: threads stopped and joined in a fixed
// order, the last status, the encoder drained and the trailer written, the
// summary and the A/V calibration result.
#include "sender/run/stream_run.h"

#include <filesystem>
#include <string>
#include <vector>

#include "common/files/data_folder.h"
#include "common/text/printf_text.h"
#include "common/time.h"
#include "sender/sound/sound_status.h"
#include "sender/start/exit_code.h"
#include "sender/status/status_texts.h"

namespace qvsend::run {

using qvsender::ffmpeg;

// Runs after the loop. The stop flag goes up first because the joined threads watch it; the output
// closes only once nothing else can write to it, and the result is the run's exit code.
int StreamRun::shut_down() {
    auto& f = ffmpeg();
    // Shutdown.
    st.stop.store(true);
    st.mic_sending.store(false);
    mic->stop();
    status.join();
    // Joined before the sound stops below: the keep-off watcher's callback restarts the game sound
    // through the same `sound` object.
    watchers.join();
    cast->end();
    {
        std::lock_guard<std::mutex> lock(st.status_mu);
        st.sending = false;
    }
    update_status_texts(st, qv::now_seconds());
    write_sender_status(0);
    qvcap::cap_reset(cap);
    dxgi.stop.store(1);
    if (dxgi.thread.joinable()) dxgi.thread.join();
    stop_sender_sound(*sound);
    test_win.close();
    sync_flash.stop();
    if (w.reconnect_thread.joinable()) w.reconnect_thread.join();
    // With the reconnect thread joined, a connection it left here has no taker, so it is closed.
    if (AVIOContext* late = w.fresh.exchange(nullptr)) f.avio_closep(&late);
    bool finished = true;
    if (w.reconnecting.load()) {
        out_text("stopped while reconnecting\n");
        w.reconnecting = false;
        // Without an I/O context there is nowhere to write, so the drain and the trailer are
        // skipped.
        if (!out.ctx || !out.ctx->pb) finished = false;
    }
    if (finished) {
        if (!sound_only) {
            // A null frame makes the encoder give up the pictures it still holds; they must be
            // written before the trailer.
            f.avcodec_send_frame(plan.video, nullptr);
            qvsender::drain_and_write(w, plan.video, out.video, flags, hooks, lines);
        }
        f.av_write_trailer(out.ctx);
    }
    qvsender::close_output(out);
    if (!finished) return exit_ok;
    if (w.output_failed) return exit_encoder;   // the file could not be written: not a clean run
    loop_timing.end();
    if (frames_encoded > 0) {
        // The totals are in milliseconds: 500 over 100 frames prints 5.00.
        const double nf = static_cast<double>(frames_encoded);
        out_text(qv::printf_text("summary: %lld frames, encode avg %.2f ms (vp %.2f send %.2f drain %.2f)\n", frames_encoded,
                     run_total / nf, run_vp / nf, run_send / nf, run_drain / nf));
    }
    if (s.av_pattern) {
        if (s.calibrate_s > 0) {
            std::error_code ec;
            std::filesystem::remove(s.url, ec);
        }
        std::vector<std::string> av_lines;
        // The offset is kept in seconds: 0.04 goes in as 40 ms.
        const int code = av_finish(av_probe, offset * 1000.0, s.calibrate_s > 0, qv::data_folder() / "av-offset.txt",
                                   av_lines);
        for (const auto& l : av_lines) out_text(l);
        if (code != 0) return code;
    }
    out_text("qv_sender: stopped\n");
    return exit_ok;
}

}  // namespace qvsend::run
