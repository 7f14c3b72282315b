// The sender paired with the Streaming-PC stand-in: the stream over SRT with
// the status lines, the extra tone track, a dropped receiver and the
// reconnection, every stop channel, a second sender, and no receiver at all.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "common/bytes/hex.h"
#include "platform/process/kernel_objects.h"
#include "tests/e2e/support/sender_world.h"
#include "tests/support/temp_dir.h"

namespace {

using qvtest::SenderWorld;

// Appended after a test's own arguments. The expected "sending h264 320x180@30 800 kbps" lines
// repeat these values, so change both together.
const std::vector<std::string> small = {"--codec", "h264", "--w", "320", "--h", "180", "--fps", "30", "--kbps", "800"};

// Takes its first list by value, so the caller's list stays as it was and the shared settings can
// be reused.
std::vector<std::string> with(std::vector<std::string> a, const std::vector<std::string>& more) {
    a.insert(a.end(), more.begin(), more.end());
    return a;
}

// Replaces the file's old content. The temporary stream closes at the end of the statement, so the
// text is written out before the test's next step.
void put(const std::filesystem::path& p, const std::string& text) {
    std::ofstream(p, std::ios::binary) << text;
}

// Each test gets a fresh world and calls pair() first, since media_peer needs the secret that
// pair() fills in. Every test here uses a port of its own.
class SenderLink : public ::testing::Test {
protected:
    // Pairs the world's sender with a stand-in named STREAMPC whose media
    // port is `port`, answering status with `answer`.
    void pair(int port, const std::string& answer = "{\"t\":\"status\",\"feed\":\"receiving\",\"live\":\"no\"}") {
        // Kept as a member so that a test can rewrite the answer in the middle of a run, as the
        // capture-card test does to change card_audio.
        script = world.root() / "status.json";
        put(script, answer + "\n");
        secret = world.pair("STREAMPC", port, script);
        ASSERT_EQ(secret.size(), 64u);
    }
    // Fixture members are destroyed after the test body returns, so the world outlives the child
    // processes that a test holds in local pointers.
    SenderWorld world;
    std::filesystem::path script;
    std::string secret;
};

TEST_F(SenderLink, PairedStreamArrivesWithStatusLinesAndAToneTrack) {
    pair(9101, "{\"t\":\"status\",\"feed\":\"receiving\",\"live\":\"no\",\"audio_cap\":4}");
    // The peer has to be up before the sender dials; without one a run ends with exit code 6, as
    // NoReceiverGivesUpWithTheDialExit shows.
    auto media = world.media_peer(9101, secret);
    std::string out;
    ASSERT_EQ(world.run_sender(with({"--to-rx", "--synthetic", "--seconds", "4", "--synthetic-apps", "1"}, small), out),
              0)
        << out;
    EXPECT_NE(out.find("app sound tracks: Tone 1\n"), std::string::npos) << out;
    EXPECT_NE(out.find("sending h264 320x180@30 800 kbps (h264_nvenc) + AAC to srt://127.0.0.1:9101\n"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("        THIS PC \xE2\x86\x92 Private feed to STREAMPC\n        LIVE PC \xE2\x86\x92 Not live\n"),
              std::string::npos)
        << out;
    // These are the levels of a sine of amplitude 0.1: the peak is 20*log10(0.1) = -20 dB, and the
    // mean (RMS) lies 3 dB lower, at -23.
    EXPECT_NE(out.find("        apps:  Tone 1 peak -20.0 mean -23.0\n"), std::string::npos) << out;
    // Nothing of the SRT query or the passphrase reaches the output.
    EXPECT_EQ(out.find("passphrase"), std::string::npos);
    EXPECT_EQ(out.find("?mode"), std::string::npos);
    // A part of the secret is enough to search for: its first 16 of 64 characters also catch a
    // passphrase that was printed cut short.
    EXPECT_EQ(out.find(secret.substr(0, 16)), std::string::npos);

    // The peer is a process of its own, so the sender's exit doesn't mean that the peer has
    // printed its summaries yet. The text is copied only after this wait.
    ASSERT_TRUE(media->wait_for("summary 1 pid 0x0102", 20)) << media->text();
    const std::string t = media->text();
    EXPECT_NE(t.find("service \"Quorvane Sender; srt-ms=180\" provider \"Tone 1\"\n"), std::string::npos) << t;
    const auto v = qvtest::peer_summary(t, 1, "0x0100");
    // A full run would give 4 * 30 = 120 frames; half of that is asked for.
    EXPECT_GE(v.frames, 60);   // 4 s at 30 fps, fewer when the machine is busy
    EXPECT_EQ(v.increasing, 1);
    // The main track plays 440 Hz and the extra one 300 Hz. With a tolerance of 10 Hz, swapped or
    // mixed-up tracks can't pass.
    EXPECT_NEAR(qvtest::peer_summary(t, 1, "0x0101").tone, 440, 10);
    EXPECT_NEAR(qvtest::peer_summary(t, 1, "0x0102").tone, 300, 10);
    media->say("quit");
}

TEST_F(SenderLink, DroppedReceiverIsDialledAgainAndTheStreamGoesOn) {
    pair(9102);
    auto media = world.media_peer(9102, secret);
    // The 8 s have to hold the 2 s before the drop, the reconnection, and enough time afterwards
    // for more than 30 further frames.
    auto s = world.sender(with({"--to-rx", "--synthetic", "--seconds", "8"}, small));
    ASSERT_TRUE(media->wait_for("connected 1", 15)) << s->text();
    // Two seconds at 30 fps are about 60 pictures, twice what the check on the first connection
    // needs.
    std::this_thread::sleep_for(std::chrono::seconds(2));
    media->say("drop");
    ASSERT_EQ(s->wait_exit(40), 0) << s->text();
    const std::string out = s->text();
    EXPECT_NE(out.find("link to STREAMPC lost: reconnecting (viewers see Be Right Back on the streaming PC)\n"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("reconnected to STREAMPC (reconnect #1)\n"), std::string::npos) << out;
    // The peer numbers its connections from 1, so summary 2 belongs to the stream after the
    // reconnection. Both summaries are read from the same text.
    ASSERT_TRUE(media->wait_for("summary 2 pid 0x0100", 20)) << media->text();
    const auto one = qvtest::peer_summary(media->text(), 1, "0x0100");
    const auto two = qvtest::peer_summary(media->text(), 2, "0x0100");
    EXPECT_EQ(two.increasing, 1);
    EXPECT_GT(two.frames, 30);
    EXPECT_GT(one.frames, 30);
    media->say("quit");
}

// Each reconnect must leave nothing behind: under the sanitizer build a leak
// shows as a failed exit.
TEST_F(SenderLink, ManyReconnectsEachComeBackAndTheRunEndsClean) {
    // Six drops make seven connections: "connected 1" is the first dial, and reconnect #i shows up
    // at the peer as "connected i+1".
    constexpr int reconnects = 6;
    pair(9109);
    auto media = world.media_peer(9109, secret);
    qvtest::EnvChanges extra;
    // EXP_PRELOAD reaches the sender alone, as its LD_PRELOAD; the test process isn't affected.
    // When it is unset, no change to the environment is passed.
    if (const char* pre = std::getenv("EXP_PRELOAD")) extra["LD_PRELOAD"] = pre;
    // There is no --seconds, so the run goes on until the stop request below, which carries the
    // same id as --status-inst.
    auto s = world.sender(with({"--to-rx", "--synthetic", "--status-inst", "abcdef13"}, small), extra);
    for (int i = 1; i <= reconnects; ++i) {
        // The drop must wait until the peer has the connection, and the next round until the
        // sender has reported its reconnection. Otherwise a drop could find nothing to cut and the
        // counts would drift apart.
        ASSERT_TRUE(media->wait_for("connected " + std::to_string(i), 20)) << s->text();
        media->say("drop");
        ASSERT_TRUE(s->wait_for("reconnected to STREAMPC (reconnect #" + std::to_string(i) + ")", 20)) << s->text();
    }
    ASSERT_TRUE(media->wait_for("connected " + std::to_string(reconnects + 1), 20)) << s->text();
    put(world.data() / "sender-stop-request.txt", "abcdef13\n");
    ASSERT_EQ(s->wait_exit(30), 0) << s->text();
    media->say("quit");
}

TEST_F(SenderLink, EveryStopChannelEndsTheRunCleanly) {
    pair(9103);
    auto media = world.media_peer(9103, secret);
    enum class Channel { file, generation, event };
    // The rounds share one peer, but each starts a new sender.
    for (Channel ch : {Channel::file, Channel::generation, Channel::event}) {
        SCOPED_TRACE(static_cast<int>(ch));
        // Undoes the previous round. A leftover request would carry this sender's id too, and a
        // generation still at 6 would differ from --stop-gen 5, so a round could end through the
        // wrong channel.
        std::filesystem::remove(world.data() / "sender-stop-request.txt");
        put(world.data() / "sender-stop-gen.txt", "5\n");
        auto s = world.sender(with({"--to-rx", "--synthetic", "--status-inst", "abcdef12", "--stop-gen", "5"}, small));
        // A first status line shows that the loop is running, so the stop reaches a sender at work
        // and not one still starting up.
        ASSERT_TRUE(s->wait_for("s out ", 20)) << s->text();
        if (ch == Channel::file) {
            put(world.data() / "sender-stop-request.txt", "abcdef12\n");
        } else if (ch == Channel::generation) {
            put(world.data() / "sender-stop-gen.txt", "6\n");
        } else {
            // A second sender while this one runs is refused.
            std::string second;
            // Has to come before the event is set, while the first sender still runs. The refusal
            // has its own exit code, 8.
            EXPECT_EQ(world.run_sender(with({"--to-rx", "--synthetic"}, small), second), 8) << second;
            qvplat::KernelHandle ev;
            // The event is opened, not created, so this works only if it already exists under that
            // name. The right to modify its state is all that set() needs.
            ASSERT_EQ(qvplat::open_event("Local\\QuorvaneSenderStop", qvplat::kaccess::modify_state, ev),
                      qvplat::Err::ok);
            ASSERT_EQ(ev.set(), qvplat::Err::ok);
        }
        ASSERT_EQ(s->wait_exit(20), 0) << s->text();
        const std::string out = s->text();
        EXPECT_NE(out.find("stop requested\n"), std::string::npos) << out;
        // The generation file counts as a file stop as well: both file channels must print this
        // line, and the event must not.
        EXPECT_EQ(out.find("stop requested (file)\n") != std::string::npos, ch != Channel::event) << out;
        EXPECT_NE(out.find("qv_sender: stopped\n"), std::string::npos) << out;
        const std::string status = world.read("sender-status.json");
        EXPECT_NE(status.find("\"stop_requested\":1"), std::string::npos) << status;
    }
    media->say("quit");
}

TEST_F(SenderLink, NoReceiverGivesUpWithTheDialExit) {
    // The pairing exists but no media peer is started, so the sender knows the name STREAMPC and
    // fails at the media dial.
    pair(9104);
    std::string out;
    EXPECT_EQ(world.run_sender(with({"--to-rx", "--synthetic", "--seconds", "4"}, small), out), 6) << out;
    EXPECT_NE(out.find("Can't reach STREAMPC (is the Quorvane Receiver running there?). Trying again every 2 s.\n"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("cannot open srt://127.0.0.1:9104: "), std::string::npos) << out;
    // The "sending" line must not appear before the link is open.
    EXPECT_EQ(out.find("sending "), std::string::npos);
}

TEST(SenderSrt, UnpairedSrtUrlSendsWithoutPassphrase) {
    SenderWorld world;
    // Started by hand because this test has no pairing, and so no secret to give to media_peer.
    auto media = std::make_unique<qvtest::Proc>(
        std::vector<std::string>{std::string(QV_BIN_DIR) + "/quorvane-peer", "--media", "9105", "--bind", "127.0.0.1"},
        world.env(), true);
    ASSERT_TRUE(media->wait_for("listening 9105", 10));
    std::string out;
    ASSERT_EQ(world.run_sender(with({"--synthetic", "--url", "srt://127.0.0.1:9105?mode=caller&latency=120000",
                                     "--seconds", "3"},
                                    small),
                               out),
              0)
        << out;
    // The expected line ends right after the port: the query given in the URL must not be printed.
    EXPECT_NE(out.find("sending h264 320x180@30 800 kbps (h264_nvenc) + AAC to srt://127.0.0.1:9105\n"),
              std::string::npos)
        << out;
    ASSERT_TRUE(media->wait_for("summary 1 pid 0x0101", 20)) << media->text();
    // A full run gives 3 * 30 = 90 frames, so up to 20 may be missing.
    EXPECT_GE(qvtest::peer_summary(media->text(), 1, "0x0100").frames, 70);
    media->say("quit");
}

}  // namespace

namespace {

TEST_F(SenderLink, CaptureCardSoundOnlyThenAPlanChangeEndsTheFeed) {
    pair(9106, "{\"t\":\"status\",\"feed\":\"receiving\",\"live\":\"no\",\"card_audio\":1}");
    auto media = world.media_peer(9106, secret);
    // The 20 s are an upper limit. A run that reached it could also exit with 0 in time, so the
    // check for the "plan or the Streaming PC changed" line is what proves why the feed ended.
    auto s = world.sender(with({"--to-rx", "--card", "--audio", "system", "--seconds", "20"}, small));
    ASSERT_TRUE(s->wait_for("sending AAC sound only (1 track(s)) to srt://127.0.0.1:9106\n", 20)) << s->text();
    // Zero frames per second is right here: the status lines go on although no video is sent.
    ASSERT_TRUE(s->wait_for("s out   0 fps", 10)) << s->text();
    // Turns card_audio from 1 to 0 during the feed. The sender is expected to end with exit code 0
    // and not to switch over within the same run.
    put(script, "{\"t\":\"status\",\"feed\":\"receiving\",\"live\":\"no\",\"card_audio\":0}\n");
    ASSERT_EQ(s->wait_exit(30), 0) << s->text();
    const std::string out = s->text();
    EXPECT_NE(out.find("Capture-card mode: no screen capture (the picture comes from your capture card); sending the "
                       "system sound\n"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("Capture-card mode: sound only (no video stream); no video encoder opened; the Streaming PC's "
                       "Receiver takes it\n"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("Capture-card sound: the plan or the Streaming PC changed. Starting a fresh feed.\n"),
              std::string::npos)
        << out;
    EXPECT_EQ(out.find("video startup"), std::string::npos);
    ASSERT_TRUE(media->wait_for("summary 1 pid 0x0101", 20)) << media->text();
    EXPECT_EQ(media->text().find("codec h264"), std::string::npos) << media->text();
    // Fifty AAC frames of 1024 samples at 48 kHz are about 1.07 s of sound.
    EXPECT_GE(qvtest::peer_summary(media->text(), 1, "0x0101").frames, 50);
    media->say("quit");
}

TEST_F(SenderLink, CaptureCardPlaceholderForAnOldReceiver) {
    pair(9107, "{\"t\":\"status\",\"feed\":\"receiving\",\"live\":\"no\",\"card_audio\":0}");
    auto media = world.media_peer(9107, secret);
    std::string out;
    ASSERT_EQ(world.run_sender(with({"--to-rx", "--card", "--seconds", "3"}, small), out), 0) << out;
    EXPECT_NE(out.find("Capture-card mode: placeholder picture (the Streaming PC's Receiver is older than 0.9.38a)\n"),
              std::string::npos)
        << out;
    // Size and frame rate follow the arguments, but the placeholder goes out at 150 kbps and not
    // at the 800 asked for.
    EXPECT_NE(out.find("sending h264 320x180@30 150 kbps (h264_nvenc) + AAC to srt://127.0.0.1:9107\n"),
              std::string::npos)
        << out;
    ASSERT_TRUE(media->wait_for("summary 1 pid 0x0101", 20)) << media->text();
    EXPECT_GE(qvtest::peer_summary(media->text(), 1, "0x0100").frames, 50);
    media->say("quit");
}

}  // namespace

namespace {

// A receiver killed outright goes unheard until the link's peer-idle time-out
// ends; the drop-check counts that silence as down along with the
// reconnection itself.
TEST_F(SenderLink, KilledReceiverCountsItsSilenceAsLinkDown) {
    pair(9110);
    auto media = world.media_peer(9110, secret);
    auto s = world.sender(with({"--to-rx", "--synthetic", "--status-inst", "abcdef14"}, small));
    ASSERT_TRUE(media->wait_for("connected 1", 15)) << s->text();
    // Killed instead of told to drop, so the peer can't close the connection itself. The old
    // process object is released before a new peer takes the same port and secret.
    media->kill();
    media.reset();
    ASSERT_TRUE(s->wait_for("link to STREAMPC lost: reconnecting", 15)) << s->text();
    media = world.media_peer(9110, secret);
    ASSERT_TRUE(s->wait_for("reconnected to STREAMPC (reconnect #1)", 20)) << s->text();
    // The status shows it from the second the reconnection began.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // Stays at -1 until the member is first found. The file is then read again every 100 ms until
    // it shows at least 5 s or the deadline passes.
    int status_down = -1;
    while (status_down < 5 && std::chrono::steady_clock::now() < deadline) {
        const std::string status = world.read("sender-status.json");
        const auto d = status.find("\"dc_play_down_s\":");
        // 17 is the length of the searched text, quotes and colon included, so the number is read
        // from right behind it.
        if (d != std::string::npos) status_down = std::atoi(status.c_str() + d + 17);
        if (status_down < 5) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_GE(status_down, 5);
    put(world.data() / "sender-stop-request.txt", "abcdef14\n");
    ASSERT_EQ(s->wait_exit(30), 0) << s->text();
    const std::string play = world.read("dropcheck-play.log");
    const auto at = play.find("link down ");
    ASSERT_NE(at, std::string::npos) << play;
    // 10 is the length of "link down ". atoi drops any fraction, so 5.7 would count as 5.
    EXPECT_GE(std::atoi(play.c_str() + at + 10), 5) << play;
    media->say("quit");
}

TEST_F(SenderLink, StopWhileReconnectingEndsWithoutATrailer) {
    pair(9108);
    auto media = world.media_peer(9108, secret);
    auto s = world.sender(with({"--to-rx", "--synthetic", "--status-inst", "abcdef12"}, small));
    ASSERT_TRUE(media->wait_for("connected 1", 15)) << s->text();
    // No new peer follows, so the sender is still trying to reconnect when the stop request
    // arrives.
    media->kill();
    // SRT notices a vanished listener after its idle time.
    ASSERT_TRUE(s->wait_for("link to STREAMPC lost: reconnecting", 15)) << s->text();
    put(world.data() / "sender-stop-request.txt", "abcdef12\n");
    ASSERT_EQ(s->wait_exit(30), 0) << s->text();
    const std::string out = s->text();
    EXPECT_NE(out.find("stop requested\n"), std::string::npos) << out;
    EXPECT_NE(out.find("stopped while reconnecting\n"), std::string::npos) << out;
    // Unlike a stop during a normal run, this one ends with neither the summary nor the "stopped"
    // line, though the exit code is still 0.
    EXPECT_EQ(out.find("summary: "), std::string::npos) << out;
    EXPECT_EQ(out.find("qv_sender: stopped"), std::string::npos) << out;
}

}  // namespace
