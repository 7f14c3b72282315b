// The sender as its own process: pairing with the Streaming-PC stand-in by
// its code, the pairing found by the next process, the invite refusal and
// the one-shot tools.
#include <gtest/gtest.h>

#include <memory>

#include "link/pair_file.h"
#include "link/remote_bind.h"
#include "platform/keys/protect.h"
#include "tests/app/support/child.h"
#include "tests/link/support/peer_child.h"
#include "platform/process/kernel_objects.h"
#include "tests/support/env_guard.h"
#include "tests/support/lock_holder.h"
#include "tests/support/temp_dir.h"

namespace {

qvtest::ChildResult sender(const qvtest::Sandbox& box, std::vector<std::string> args) {
    args.insert(args.begin(), qvtest::bin("quorvane"));
    return qvtest::run_child(box, args);
}

// The test process reads and writes the sandbox's files as the children do.
void enter(qvtest::EnvGuard& env, const qvtest::Sandbox& box) {
    for (const auto& [k, v] : box.env()) env.set(k, v);
}

TEST(SenderProcess, PairsWithTheStandInThenFindsThePairing) {
    qvtest::Sandbox box;
    qvtest::PeerChild peer({"--listen", "127.0.0.1:0", "--pair", "--name", "STUDIO-PC"});
    ASSERT_TRUE(peer.started());
    const std::string code = peer.wait_line("pair-code ");
    ASSERT_EQ(code.size(), 6u);
    const std::string dashed = code.substr(0, 3) + "-" + code.substr(3);

    auto r = sender(box, {"--pair", dashed, "--rx", "127.0.0.1:" + std::to_string(peer.port())});
    EXPECT_EQ(r.exit_code, 0u) << r.err;
    EXPECT_EQ(r.out, "Paired with STUDIO-PC. Start sending with: qv_sender --to-rx --window <game>\n");

    // A second process finds the pairing: pairing again is refused without --replace.
    r = sender(box, {"--pair", code, "--rx", "127.0.0.1:" + std::to_string(peer.port())});
    EXPECT_EQ(r.exit_code, 4u);
    EXPECT_EQ(r.out,
              "This PC is already paired with a streaming PC. Use the Quorvane window to replace it, or add "
              "--replace.\n");

    // Sending to it goes through the start-up with the pairing's target.
    r = sender(box, {"--to-rx", "--synthetic", "--camera", "cam1", "--ffmpeg-dir", "/nowhere"});
    EXPECT_EQ(r.exit_code, 3u) << r.err;
    EXPECT_NE(r.out.find("A/V: captured sound moved 38 ms earlier (default)\n"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("Camera off"), std::string::npos);  // --synthetic drops the camera

    // The same pairing marked as made by invite is refused.
    qvtest::EnvGuard env;
    enter(env, box);
    qvlink::Pairing p = qvlink::load_pairing();
    ASSERT_TRUE(p.paired);
    qvlink::RemoteBindContent c;
    c.id = p.kid;
    qvlink::RemoteBindRecord rec;
    rec.kind = 1;
    rec.id = p.kid;
    rec.time = 1;
    c.records[p.kid] = rec;
    std::string blob;
    ASSERT_TRUE(qvplat::protect_data(qvlink::RemoteBindStore::serialize(c), qvlink::remote_bind_description, blob));
    qvtest::put(qvlink::remote_bind_path(), blob);
    r = sender(box, {"--to-rx", "--synthetic"});
    EXPECT_EQ(r.exit_code, 7u);
    EXPECT_EQ(r.err, std::string(qvlink::invite_refusal_text) + "\n");
    std::filesystem::remove(qvlink::remote_bind_path());

    // Another sender's stop event in this session: exit 8.
    qvplat::KernelHandle other;
    ASSERT_EQ(qvplat::create_event("Local\\QuorvaneSenderStop", true, false, other), qvplat::Err::ok);
    r = sender(box, {"--to-rx", "--synthetic"});
    EXPECT_EQ(r.exit_code, 8u) << r.err;
    other.close();
    // Without a receiver on the media port the dial gives up after the run's length.
    r = sender(box, {"--to-rx", "--synthetic", "--seconds", "1"});
    EXPECT_EQ(r.exit_code, 6u) << r.err;
    peer.finish();
}

TEST(SenderProcess, StartUpRefusalsAndTools) {
    qvtest::Sandbox box;
    struct Case {
        std::vector<std::string> args;
        std::uint32_t code;
        std::string out, err;
    };
    const std::vector<Case> cases = {
        {{"--pair", "12345", "--rx", "h"}, 2, "", "usage: qv_sender --pair 123456 --rx LIVE-PC-NAME-OR-IP\n"},
        {{"--pair", "123456"}, 2, "", "usage: qv_sender --pair 123456 --rx LIVE-PC-NAME-OR-IP\n"},
        {{"--remote-invite", "x", "--synthetic"}, 4, "Remote is not part of this version.\n", ""},
        {{"--to-rx", "--synthetic"}, 7, "",
         "Not paired with a streaming PC yet: run qv_sender --pair CODE --rx LIVE-PC first\n"},
        {{"--window", "Game"}, 2,
         "A/V: captured sound moved 23 ms earlier (default, minus one frame for lazy capture)\n",
         "usage: qv_sender (--display [--monitor N] | --window TITLE | --exe NAME | --test-window | --synthetic) "
         "--url rist://host:port|srt://host:port ...\n"},
        {{"--to-cloud"}, 2, "", "unknown arg --to-cloud\n"},
        {{"--list-apps"}, 0, "[", ""},
        {{"--list-personal-devices"}, 0, "{\"cameras\":", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[0]);
        const auto r = sender(box, c.args);
        EXPECT_EQ(r.exit_code, c.code) << r.err;
        EXPECT_EQ(r.out.substr(0, c.out.size()), c.out);
        EXPECT_EQ(r.err, c.err);
    }
    const auto r = sender(box, {"--window", "Game", "--url", "out.ts", "--camera", "cam1"});
    EXPECT_NE(r.out.find("Camera off: not_yet (this build sends no real camera yet)\n"), std::string::npos);
    // The device list's media start-up failing is the one cause of exit code 1.
    const auto failed = qvtest::run_child(box, {qvtest::bin("quorvane"), "--list-personal-devices"},
                                          {{"QV_FAULTS", "devices.startup.fail"}});
    EXPECT_EQ(failed.exit_code, 1u) << failed.err;
    EXPECT_EQ(failed.out, "");
    // The component platform failing before it is an escaping failure.
    const auto no_com = qvtest::run_child(box, {qvtest::bin("quorvane"), "--list-personal-devices"},
                                          {{"QV_FAULTS", "com.init.fail"}});
    EXPECT_EQ(no_com.exit_code, 10u) << no_com.err;
    EXPECT_EQ(no_com.out, "");
}

// A Streaming PC on a carrier-grade NAT address (the netns puts 100.64.77.2
// on lo): its control port answering fast means LAN settings; refused on all
// three tries means the remote defaults.
TEST(SenderProcess, TailscaleRouteProbe) {
    qvtest::Sandbox box;
    auto peer = std::make_unique<qvtest::PeerChild>(
        std::vector<std::string>{"--listen", "100.64.77.2:0", "--pair", "--name", "FAR-PC"});
    if (!peer->started()) GTEST_SKIP() << "100.64.77.2 is not on this network (run inside scripts/lib/netns)";
    const std::string code = peer->wait_line("pair-code ");
    auto r = sender(box, {"--pair", code, "--rx", "100.64.77.2:" + std::to_string(peer->port())});
    ASSERT_EQ(r.exit_code, 0u) << r.out << r.err;

    r = sender(box, {"--to-rx", "--window", "Game"});
    EXPECT_EQ(r.exit_code, 4u) << r.err;   // the sandbox's machine has no such window
    EXPECT_EQ(r.err, "window not found\n");
    const std::string lan = "Streaming PC over Tailscale on this network (control round trip ";
    ASSERT_EQ(r.out.rfind(lan, 0), 0u) << r.out;
    EXPECT_NE(r.out.find(" ms): LAN defaults, video 10000 kbps, SRT latency 180 ms\n"), std::string::npos) << r.out;

    peer->finish();
    peer.reset();
    r = sender(box, {"--to-rx", "--window", "Game", "--latency-ms", "300"});
    EXPECT_EQ(r.exit_code, 4u) << r.err;
    EXPECT_EQ(r.out.rfind("Streaming PC over Tailscale: video 3500 kbps, SRT latency 300 ms (remote defaults; control "
                          "round trip no answer)\n",
                          0),
              0u)
        << r.out;
}

TEST(SenderProcess, LeaseAndEarlyStop) {
    qvtest::Sandbox box;
    std::filesystem::create_directories(box.data_folder());
    {
        qvtest::LockHolder other(box.data_folder(), "sender.lock");
        ASSERT_TRUE(other.held());
        const auto r = sender(box, {"--window", "Game", "--url", "out.ts"});
        EXPECT_EQ(r.exit_code, 11u);
        EXPECT_EQ(r.err,
                  "exit lease: could not take sender.lock (another Quorvane Sender holds it, error 32); not sending\n");
    }
    qvtest::put(box.data_folder() / "sender-stop-request.txt", "0123abcd\r\n");
    auto r = sender(box, {"--window", "Game", "--url", "out.ts", "--status-inst", "0123abcd"});
    EXPECT_EQ(r.exit_code, 12u);
    EXPECT_NE(r.out.find("stop requested (file) before sending\n"), std::string::npos) << r.out;
    const std::string status = qvtest::get(box.data_folder() / "sender-status.json");
    EXPECT_NE(status.find("\"stop_requested\":1,"), std::string::npos) << status;
    EXPECT_NE(status.find(",\"inst\":\"0123abcd\",\"seq\":1,\"retry\":0,\"lk\":1,\"sess\":1}\n"), std::string::npos)
        << status;
    // A synthetic run into a file takes no lease and skips the early stop
    // check; the request file still counts once the output is open.
    {
        qvtest::LockHolder other(box.data_folder(), "sender.lock");
        r = sender(box, {"--synthetic", "--url", "out.ts", "--status-inst", "0123abcd", "--seconds", "1"});
        EXPECT_EQ(r.exit_code, 12u) << r.err;
        EXPECT_EQ(r.err.find("exit lease"), std::string::npos) << r.err;
        EXPECT_NE(r.out.find("stop requested (file) during the dial\n"), std::string::npos) << r.out;
        EXPECT_EQ(r.out.find("before sending"), std::string::npos) << r.out;
    }
}

}  // namespace
