// Pairing from the web application: the production tray pairs with the
// Streaming-PC stand-in by the code it shows, and a Start then streams to it.
#include <gtest/gtest.h>

#include "common/bytes/hex.h"
#include "link/pair_file.h"
#include "tests/e2e/support/sender_world.h"
#include "tests/e2e/tray_support.h"
#include "tests/support/env_guard.h"

namespace {

using qvtest::contains;
using qvtest::wait_for;

// The value of the last line that starts with key.
std::string line_value(const std::string& text, const std::string& key) {
    const auto at = text.rfind(key);
    if (at == std::string::npos) return {};
    return text.substr(at + key.size(), text.find('\n', at) - at - key.size());
}

TEST(TrayPairRoute, PairsByCodeThenStreamsToThePairedPc) {
    qvtest::SenderWorld world;
    const auto status = world.root() / "status.json";
    qvtest::put(status, "{\"t\":\"status\",\"feed\":\"receiving\",\"live\":\"no\"}\n");
    qvtest::Proc peer({std::string(QV_BIN_DIR) + "/quorvane-peer", "--listen", "127.0.0.1:0", "--pair", "--name",
                       "STREAMPC", "--media-port", "9141", "--status-script", status.string()},
                      world.env(), true);
    ASSERT_TRUE(peer.wait_for("pair-code ", 10)) << peer.text();
    const std::string port = line_value(peer.text(), "listening ");
    std::string code = line_value(peer.text(), "pair-code ");

    auto tray = world.sender({"--no-tray"}, {{"QV_SIM_SESSION", "1"}});
    const auto data = world.data();
    ASSERT_TRUE(wait_for([&] { return !qvtest::tray_token(data).empty(); })) << tray->text();

    // A wrong code first: refused with the pairing client's words and kind.
    std::string wrong = code;
    wrong[0] = wrong[0] == '9' ? '0' : static_cast<char>(wrong[0] + 1);
    const auto refused = qvtest::tray_api(data, "POST", "/api/pair",
                                          "{\"host\":\"127.0.0.1:" + port + "\",\"code\":\"" + wrong + "\"}");
    EXPECT_EQ(refused.status, 400) << refused.body;
    EXPECT_TRUE(contains(refused.body, "\"kind\":\"code\"")) << refused.body;
    EXPECT_FALSE(std::filesystem::exists(data / "sender-pair-v2.bin"));

    // The stand-in shows a new code; typed as a person types it, spaced.
    ASSERT_TRUE(wait_for([&] { return line_value(peer.text(), "pair-code ") != code; })) << peer.text();
    code = line_value(peer.text(), "pair-code ");
    const std::string typed = code.substr(0, 3) + " " + code.substr(3);
    const auto paired = qvtest::tray_api(data, "POST", "/api/pair",
                                         "{\"host\":\"127.0.0.1:" + port + "\",\"code\":\"" + typed + "\"}");
    ASSERT_EQ(paired.status, 200) << paired.body << peer.text();
    EXPECT_EQ(paired.body, R"({"ok":1,"live_pc":"STREAMPC"})");
    EXPECT_FALSE(contains(tray->text(), code)) << tray->text();

    std::string secret;
    {
        qvtest::EnvGuard env;
        for (const auto& [k, v] : world.env()) env.set(k, v);
        qvlink::Pairing p = qvlink::load_pairing();
        ASSERT_TRUE(p.paired);
        secret = qv::hex_lower(p.secret.data(), p.secret.size());
        p.wipe_secret();
    }
    auto media = world.media_peer(9141, secret);
    ASSERT_TRUE(media);

    const auto start = qvtest::tray_api(data, "POST", "/api/start", "{\"synthetic\":1}");
    ASSERT_EQ(start.status, 200) << start.body;
    ASSERT_TRUE(media->wait_for("connected 1", 30)) << media->text() << world.read("sender.log");

    // Another PC while this one sends: refused before any question.
    const auto busy = qvtest::tray_api(data, "POST", "/api/pair", R"({"host":"192.168.77.9","code":"123456"})");
    EXPECT_EQ(busy.status, 409);
    EXPECT_EQ(busy.body, R"({"error":"Stop the feed before pairing again."})");

    // The device list comes from the executable's own tool.
    const auto devices = qvtest::tray_api(data, "GET", "/api/personal-devices");
    EXPECT_EQ(devices.status, 200) << devices.body;
    EXPECT_TRUE(devices.body.starts_with("{\"cameras\":[")) << devices.body;
    EXPECT_TRUE(devices.body.ends_with("}")) << devices.body;

    const auto stop = qvtest::tray_api(data, "POST", "/api/stop", "{\"op\":\"pair-1\"}");
    EXPECT_EQ(stop.status, 200) << stop.body;
    media->say("quit");
    peer.say("quit");
}

}  // namespace
