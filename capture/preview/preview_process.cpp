/*
 * Runs the preview from its start checks to its exit code. preview_run parses the options, gives
 * way if a sender runs, waits for the go byte, then starts a keep-alive reader and perhaps a
 * microphone thread, which work with the main loop through one shared PreviewState. The loop wakes
 * about every 20 ms, looks for a reason to stop, and steps the screen sources about twice a
 * second. On the way out the microphone thread is joined before the last status is written.
 */
#include "capture/preview/preview_process.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <thread>

#include "capture/preview/mic_level.h"
#include "capture/preview/pipe_format.h"
#include "capture/preview/pipe_writer.h"
#include "capture/preview/preview_args.h"
#include "capture/preview/screen_source.h"
#include "platform/audio/com_scope.h"
#include "platform/system/clock.h"
#include "platform/process/process.h"
#include "platform/process/thread_start.h"

namespace qvcap {

namespace {

// The divisor treats the counter as 100 ns ticks.
double qpc_seconds() { return static_cast<double>(qvplat::perf_counter()) / 1e7; }

bool is_pipe(int fd) {
    struct stat st {};
    return fd >= 0 && ::fstat(fd, &st) == 0 && S_ISFIFO(st.st_mode);
}

// What the main thread, the keep-alive reader and the microphone thread share.
struct PreviewState {
    explicit PreviewState(int out_fd) : pipe(out_fd) {}
    PreviewPipeWriter pipe;
    std::atomic<bool> stop{false};
    std::atomic<bool> input_closed{false};
    std::atomic<double> last_keepalive{0.0};
};

// Thread body: every byte after the go byte is a keep-alive; the end of the
// input (or a failed read) marks the input closed. It owns its own copy of
// the descriptor, so it never reads one that was closed and reused.
void preview_keepalive_reader(std::shared_ptr<PreviewState> st, std::shared_ptr<qvplat::PipeEnd> in) {
    char buf[64];
    for (;;) {
        std::size_t got = 0;
        if (in->read(buf, sizeof buf, got) != qvplat::Err::ok || got == 0) break;
        st->last_keepalive.store(qpc_seconds());
    }
    st->input_closed.store(true);
}

}  // namespace

int wait_go_byte(int in_fd, int out_fd) {
    if (!is_pipe(in_fd) || !is_pipe(out_fd)) return 2;
    const double start = qpc_seconds();
    for (;;) {
        // Asks for the byte count first, because a plain read could block and the 3 s limit could
        // not be kept.
        int available = 0;
        if (::ioctl(in_fd, FIONREAD, &available) != 0) return 4;
        if (available > 0) {
            char c = 0;
            ssize_t n;
            do {
                n = ::read(in_fd, &c, 1);
            } while (n < 0 && errno == EINTR);
            if (n != 1) return 4;
            return c == 'G' ? 0 : 5;
        }
        if (qpc_seconds() - start > 3.0) return 3;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

int preview_run(const std::vector<std::string>& args, const PreviewIo& io) {
    PreviewArgs a;
    if (!parse_preview_args(args, a)) return preview_exit_args;
    auto st = std::make_shared<PreviewState>(io.out_fd);
    const auto sender_runs = [&io] { return io.sender_runs && io.sender_runs(); };

    if (sender_runs()) {
        st->pipe.status(preview_slot_process, "stop:sender");
        return preview_exit_sender;
    }
    const int go = wait_go_byte(io.in_fd, io.out_fd);
    if (go != 0) {
        // With code 2 the output may be no pipe, so nothing is written to it.
        if (go != 2) st->pipe.status(preview_slot_process, "stop:grant");
        return preview_exit_no_go;
    }
    // Up to 3 s may have passed in the wait, so a sender may have started since the first check.
    if (sender_runs()) {
        st->pipe.status(preview_slot_process, "stop:sender");
        return preview_exit_sender;
    }

    qvplat::ComScope com;
    if (!com.ok()) throw std::runtime_error("the component platform could not be started");
    const double start = qpc_seconds();
    // Without this the stored 0.0 would look like a very old keep-alive and could end the loop as
    // idle at once.
    st->last_keepalive.store(start);
    // If the copy or the thread fails, the input counts as closed and the loop ends with "eof",
    // since no keep-alive could be seen.
    const int in_copy = ::fcntl(io.in_fd, F_DUPFD_CLOEXEC, 0);
    if (in_copy < 0 ||
        !qvplat::start_detached_thread("pv-keepalive", [st, in = std::make_shared<qvplat::PipeEnd>(in_copy)] {
            preview_keepalive_reader(st, in);
        }))
        st->input_closed.store(true);

    st->pipe.status(preview_slot_process, "start");
    if (a.camera_requested) st->pipe.status(preview_slot_camera, "camera_not_yet");
    std::thread mic;
    if (!a.mic.empty()) {
        try {
            mic = qvplat::start_thread("pv-mic", [st, id = a.mic] { preview_mic_level(id, st->pipe, st->stop); });
        } catch (const std::exception&) {
            st->pipe.status(preview_slot_mic, "mic_fail");
        }
    }

    std::vector<ScreenSource> sources(a.screens.size());
    for (std::size_t i = 0; i < a.screens.size(); ++i) sources[i].number = a.screens[i];
    std::vector<std::uint8_t> rgb, jpeg;
    const char* reason = nullptr;
    double next_sender_check = start + 1.0, next_screens = start;
    while (!reason) {
        const double now = qpc_seconds();
        if (now >= next_sender_check) {
            next_sender_check = now + 1.0;
            if (sender_runs()) reason = "sender";
        }
        if (!reason) {
            if (st->pipe.failed())
                reason = "write";
            else if (st->input_closed.load())
                reason = "eof";
            else if (now - st->last_keepalive.load() > 3.0)
                reason = "idle";
        }
        if (reason) break;
        if (now >= next_screens) {
            next_screens = now + 0.5;
            for (ScreenSource& s : sources) {
                try {
                    preview_screen_source(s, a.width, rgb, jpeg, st->pipe, now);
                } catch (const std::exception&) {
                    screen_source_reset(s, now);
                    // Forgetting the last word makes the next call send "screen_missing" even if
                    // it was the last one sent.
                    s.status.clear();
                    screen_source_status(s, "screen_missing", st->pipe);
                }
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }

    // The flag has to go up before the join, and the join has to end before the last status, so
    // that no level frame follows it.
    st->stop.store(true);
    if (mic.joinable()) mic.join();
    sources.clear();
    // After a failed write this is dropped by the writer.
    st->pipe.status(preview_slot_process, std::string("stop:") + reason);
    return std::string_view(reason) == "sender" ? preview_exit_sender : preview_exit_ok;
}

}  // namespace qvcap
