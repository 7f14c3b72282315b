// The preview role's life cycle over real pipes: the go byte, keep-alive
// bytes, the end of the input, a sender that starts, and the microphone.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>

#include "capture/capture_devices.h"
#include "capture/preview/pipe_format.h"
#include "capture/preview/preview_process.h"
#include "platform/process/process.h"
#include "platform/sim/control.h"
#include "tests/support/pipe_text.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

double since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// One preview run on a thread, its input and output real pipes.
class PreviewRun {
public:
    // Both threads start inside the constructor, so the pipes and the sender flag must be set
    // before them. With sender_at_start the run sees a sender from its first look.
    explicit PreviewRun(std::vector<std::string> args, bool input_is_pipe = true, bool sender_at_start = false) {
        sender.store(sender_at_start);
        EXPECT_EQ(qvplat::make_pipe(in_), qvplat::Err::ok);
        EXPECT_EQ(qvplat::make_pipe(out_), qvplat::Err::ok);
        // /dev/null stands for an input that is not a pipe. The in_ pipe exists all the same, so
        // send and the destructor work as usual.
        if (!input_is_pipe) null_ = qvplat::PipeEnd(::open("/dev/null", O_RDONLY | O_CLOEXEC));
        qvcap::PreviewIo io;
        io.in_fd = input_is_pipe ? in_.read.native_fd() : null_.native_fd();
        io.out_fd = out_.write.native_fd();
        // The run calls this from its own thread while a test may flip the flag, hence the atomic.
        // It holds this, as do the threads, so the object has to stay in place while they run.
        io.sender_runs = [this] { return sender.load(); };
        // Output is read all the time, so a run that sends many pictures cannot block on a full
        // pipe while a test sleeps.
        reader_ = std::thread([this] {
            qvcap::PreviewPipeParser parser;
            char buf[65536];
            for (;;) {
                std::size_t got = 0;
                if (out_.read.read(buf, sizeof buf, got) != qvplat::Err::ok || got == 0) break;
                std::vector<qvcap::PreviewMessage> m;
                parser.feed(buf, got, m);
                // Only the shared list needs the lock; the parser and m belong to this thread.
                std::lock_guard lk(mu_);
                messages_.insert(messages_.end(), m.begin(), m.end());
            }
        });
        runner_ = std::thread([this, args, io] {
            code_ = qvcap::preview_run(args, io);
            ended_ = Clock::now();
            // Stored last: whoever sees done_ as true may then read code_ and ended_, which have
            // no lock of their own.
            done_.store(true);
        });
    }
    // The order matters. The feeder stops before its pipe end is closed, the closed input makes a
    // waiting run end, and only after the runner is joined does out_.write close, which gives the
    // reader its end of file. The joinable checks cover a run that wait has already joined.
    ~PreviewRun() {
        stop_feeding();
        in_.write.close();
        if (runner_.joinable()) runner_.join();
        out_.write.close();
        if (reader_.joinable()) reader_.join();
    }

    void send(std::string_view bytes) { (void)in_.write.write(bytes); }
    void close_input() {
        // The feeder writes to in_.write from its own thread, so it must be gone before that end
        // is closed.
        stop_feeding();
        in_.write.close();
    }
    // Keep-alive bytes every 250 ms until stop_feeding.
    void feed() {
        feeder_ = std::thread([this] {
            while (!stop_feed_.load()) {
                send(std::string_view("\x01", 1));
                std::this_thread::sleep_for(250ms);
            }
        });
    }
    void stop_feeding() {
        // The feeder sees the flag only after its current sleep, so this can take up to 250 ms.
        stop_feed_.store(true);
        if (feeder_.joinable()) feeder_.join();
    }
    // The exit code once the run ended (within ms), else -1.
    int wait(int ms) {
        const auto end = Clock::now() + std::chrono::milliseconds(ms);
        while (!done_.load() && Clock::now() < end) std::this_thread::sleep_for(10ms);
        // On a timeout the threads are left running, and the destructor ends and joins them.
        if (!done_.load()) return -1;
        // After a success both threads are joined and the output is read to its end, so messages
        // is complete from here on. A second call would join a thread that is no longer joinable,
        // which throws.
        runner_.join();
        out_.write.close();
        reader_.join();
        return code_;
    }
    // Meaningful only after wait has returned an exit code; before that the runner may not have
    // set it.
    Clock::time_point ended() const { return ended_; }
    // Returns a copy, so callers can walk the list while the reader still adds to it.
    std::vector<qvcap::PreviewMessage> messages() {
        std::lock_guard lk(mu_);
        return messages_;
    }
    // In these tests slot 0 carries the run's own start and stop, slot 1 a screen, 9 the camera
    // and 10 the microphone.
    std::vector<std::string> statuses(int slot) {
        std::vector<std::string> out;
        for (const auto& m : messages())
            if (m.type == qvcap::preview_status && m.slot == slot) out.push_back(m.payload);
        return out;
    }
    bool wait_message(const std::function<bool(const qvcap::PreviewMessage&)>& pred, int ms) {
        const auto end = Clock::now() + std::chrono::milliseconds(ms);
        // Each pass looks through all messages so far, so one that came before the call counts
        // too, and there is a look even when ms is 0.
        do {
            for (const auto& m : messages())
                if (pred(m)) return true;
            std::this_thread::sleep_for(10ms);
        } while (Clock::now() < end);
        return false;
    }

    std::atomic<bool> sender{false};

private:
    qvplat::Pipe in_, out_;
    qvplat::PipeEnd null_;
    std::thread runner_, reader_, feeder_;
    std::atomic<bool> stop_feed_{false};
    std::atomic<bool> done_{false};
    int code_ = -1;
    Clock::time_point ended_;
    std::mutex mu_;
    std::vector<qvcap::PreviewMessage> messages_;
};

using Words = std::vector<std::string>;

class PreviewProcess : public ::testing::Test {
protected:
    // A write into a pipe without a reader should come back as an error instead of ending the test
    // program.
    void SetUp() override { ::signal(SIGPIPE, SIG_IGN); }
    qvplat::sim::TempMachine machine_;
};

TEST_F(PreviewProcess, GoByteAfterThreeSecondsIsTooLate) {
    PreviewRun run({"--preview", "--screens", "1"});
    // Just past the three seconds the run waits for its go byte. It ends with 5 and never reports
    // "start".
    std::this_thread::sleep_for(3100ms);
    run.send("G");
    EXPECT_EQ(run.wait(2000), 5);
    EXPECT_EQ(run.statuses(0), Words{"stop:grant"});
}

TEST_F(PreviewProcess, WrongFirstByteOrNoPipe) {
    {
        PreviewRun run({"--preview"});
        run.send("X");
        // The wait of 2 s is shorter than the three seconds allowed for the go byte, so the end
        // comes from the wrong byte and not from the time limit.
        EXPECT_EQ(run.wait(2000), 5);
        EXPECT_EQ(run.statuses(0), Words{"stop:grant"});
    }
    {
        PreviewRun run({"--preview"}, false);
        EXPECT_EQ(run.wait(2000), 5);
        // Without a pipe as input, not even a stop status is sent; the exit code alone tells the
        // reason.
        EXPECT_TRUE(run.messages().empty());
    }
    {
        // 63 digits are one short of an id. The arguments are refused with 2 before any go byte,
        // and nothing is written.
        PreviewRun run({"--preview", "--camera", std::string(63, 'a')});
        EXPECT_EQ(run.wait(2000), 2);
        EXPECT_TRUE(run.messages().empty());
    }
}

TEST_F(PreviewProcess, EndsIdleThreeSecondsAfterTheLastKeepAlive) {
    PreviewRun run({"--preview", "--screens", "1"});
    run.send("G");
    run.feed();
    std::this_thread::sleep_for(1000ms);
    run.stop_feeding();
    const auto last = Clock::now();
    EXPECT_EQ(run.wait(6000), 0);
    const double after = std::chrono::duration<double>(run.ended() - last).count();
    // The last byte went out up to 250 ms before the feeding stopped.
    EXPECT_GT(after, 2.7);
    EXPECT_LT(after, 5.0);
    EXPECT_EQ(run.statuses(0), (Words{"start", "stop:idle"}));
    EXPECT_EQ(run.statuses(1).front(), "ok");
}

TEST_F(PreviewProcess, EndsAtOnceWhenTheInputCloses) {
    PreviewRun run({"--preview", "--screens", "1"});
    run.send("G");
    // Waiting for a picture makes sure the preview is really running when its input closes.
    ASSERT_TRUE(run.wait_message([](const auto& m) { return m.type == qvcap::preview_picture; }, 3000));
    const auto closed = Clock::now();
    run.close_input();
    EXPECT_EQ(run.wait(2000), 0);
    EXPECT_LT(since(closed), 2.0);
    EXPECT_EQ(run.statuses(0), (Words{"start", "stop:eof"}));
}

TEST_F(PreviewProcess, GivesWayToASender) {
    {
        // No go byte is sent, yet the run ends with 4 well inside the three seconds, and "start"
        // is missing from its statuses.
        PreviewRun run({"--preview", "--screens", "1"}, true, true);
        EXPECT_EQ(run.wait(2000), 4);
        EXPECT_EQ(run.statuses(0), Words{"stop:sender"});
    }
    PreviewRun run({"--preview", "--screens", "1"});
    run.send("G");
    // Keep-alive bytes rule out the idle stop, so the sender is what ends this run.
    run.feed();
    std::this_thread::sleep_for(1500ms);
    const auto appeared = Clock::now();
    run.sender.store(true);
    EXPECT_EQ(run.wait(3000), 4);
    // Looked at once a second.
    EXPECT_LT(std::chrono::duration<double>(run.ended() - appeared).count(), 2.0);
    EXPECT_EQ(run.statuses(0), (Words{"start", "stop:sender"}));
}

TEST_F(PreviewProcess, CameraIsNotYetAndNoMicIsNone) {
    // Both ids have the right form, so the arguments pass and the run starts; the devices are then
    // answered for by a status on their own slots.
    PreviewRun run({"--preview", "--camera", std::string(64, 'c'), "--mic", std::string(64, 'd')});
    run.send("G");
    run.feed();
    ASSERT_TRUE(run.wait_message([](const auto& m) { return m.slot == 10; }, 3000));
    run.close_input();
    EXPECT_EQ(run.wait(2000), 0);
    EXPECT_EQ(run.statuses(9), Words{"camera_not_yet"});
    EXPECT_EQ(run.statuses(10), Words{"mic_none"});
    // No screens were asked for, so no picture may appear on any slot.
    for (const auto& m : run.messages()) EXPECT_NE(m.type, qvcap::preview_picture);
}

TEST(PreviewMic, LevelRecordsOfTheSimulatedMicrophone) {
    ::signal(SIGPIPE, SIG_IGN);
    qvplat::sim::Machine m = qvplat::sim::basic_machine();
    qvplat::sim::Endpoint e;
    e.id = "{0.0.1.00000000}.{5e0c1d2a-0000-4000-8000-00000000a11c}";
    e.name = "Desk Mic";
    e.container = "{5e0c1d2a-0000-4000-8000-00000000c0de}";
    e.is_default = true;
    e.sound.kind = "sine";
    e.sound.hz = 1000;
    e.sound.dbfs = -6.0;
    // Replaces the capture endpoints of the basic machine, so the list below holds exactly this
    // one.
    m.capture = {e};
    qvplat::sim::TempMachine tm(m);
    const auto mics = qvcap::enumerate_capture_devices(qvcap::DeviceKind::microphone);
    ASSERT_EQ(mics.size(), 1u);
    // The argument takes the 64-digit id worked out from the listed device, not the endpoint's own
    // id string set above.
    const std::string id = qvcap::capture_device_id(mics[0], qvcap::DeviceKind::microphone);

    PreviewRun run({"--preview", "--mic", id});
    run.send("G");
    run.feed();
    std::this_thread::sleep_for(1200ms);
    run.close_input();
    EXPECT_EQ(run.wait(2000), 0);
    EXPECT_EQ(run.statuses(10), Words{"ok"});
    int records = 0;
    for (const auto& msg : run.messages()) {
        if (msg.type != qvcap::preview_level) continue;
        ++records;
        float db = 0;
        // Copied out because the payload is a byte string with no alignment promised for a float.
        std::memcpy(&db, msg.payload.data(), 4);
        // The first record is not held to the tone's level; each later one must be within 0.3 dB
        // of -6.
        if (records > 1) {
            EXPECT_NEAR(db, -6.0, 0.3);
        }
        // Byte 4 is the flag given to preview_level_payload, and it stays clear for this steady
        // tone.
        EXPECT_EQ(msg.payload[4], 0);
    }
    // Ten a second.
    EXPECT_GE(records, 5);
    EXPECT_LE(records, 14);
}

// The shipped program in the preview role.
TEST(PreviewRole, TheProgramRunsThePreview) {
    qvplat::sim::TempMachine tm;
    qvplat::SpawnOptions so;
    so.argv = {std::string(QV_BIN_DIR) + "/quorvane", "--preview", "--screens", "1", "--w", "200"};
    so.in = qvplat::Stdio::pipe();
    so.out = qvplat::Stdio::pipe();
    qvplat::Spawned sp;
    ASSERT_EQ(qvplat::spawn(so, sp), qvplat::Err::ok);
    // The byte waits in the pipe until the program reads it, so there is no need to wait for the
    // start-up.
    ASSERT_EQ(sp.in.write("G"), qvplat::Err::ok);
    qvcap::PreviewPipeParser parser;
    std::vector<qvcap::PreviewMessage> msgs;
    bool picture = false;
    const auto end = Clock::now() + 5s;
    // Ends at the first picture, after five seconds, or when no output comes within a single wait,
    // so a program that hangs fails the test instead of stalling it.
    while (!picture && Clock::now() < end && sp.out.wait_readable(1000)) {
        char buf[65536];
        std::size_t got = 0;
        if (sp.out.read(buf, sizeof buf, got) != qvplat::Err::ok || got == 0) break;
        parser.feed(buf, got, msgs);
        for (const auto& m : msgs) picture = picture || m.type == qvcap::preview_picture;
    }
    EXPECT_TRUE(picture);
    sp.in.close();
    // The output is read to its end before the process is waited for; a program blocked on a full
    // pipe would otherwise never exit.
    const std::string rest = qvtest::read_all(sp.out);
    // The same parser carries on, since the last read above may have stopped in the middle of a
    // frame.
    parser.feed(rest.data(), rest.size(), msgs);
    ASSERT_TRUE(sp.process.wait(5000));
    EXPECT_EQ(sp.process.exit_code(), 0u);
    ASSERT_FALSE(msgs.empty());
    EXPECT_EQ(msgs.back().payload, "stop:eof");

    // The copy keeps the piped input and output, and only the command line changes.
    qvplat::SpawnOptions bad = so;
    bad.argv = {std::string(QV_BIN_DIR) + "/quorvane", "--preview", "--nope"};
    qvplat::Spawned sb;
    ASSERT_EQ(qvplat::spawn(bad, sb), qvplat::Err::ok);
    sb.in.close();
    // An unknown option leaves the output empty and gives exit code 2, just as bad arguments do in
    // the in-process run.
    EXPECT_EQ(qvtest::read_all(sb.out), "");
    ASSERT_TRUE(sb.process.wait(5000));
    EXPECT_EQ(sb.process.exit_code(), 2u);
}

}  // namespace
