// Stream Test and Music check end to end: the production tray with its
// window and the real sender, paired with the Streaming-PC stand-in, whose
// check family answers from the SRT stream its media side receives. The
// Music check is started from the tray menu; the test plays and pauses the
// simulated music program as each prompt appears.
#include <gtest/gtest.h>

#include <regex>

#include "common/json/json.h"
#include "common/json/json_fields.h"
#include "platform/sim/audio_model.h"
#include "platform/sim/control.h"
#include "platform/sim/gui_commands.h"
#include "tests/e2e/support/sender_world.h"
#include "tests/e2e/support/sound_machine.h"
#include "tests/e2e/tray_support.h"

namespace {

namespace sim = qvplat::sim;
using qvtest::contains;
using qvtest::SenderWorld;
using qvtest::wait_for;

constexpr const char* kPrefs = "{\"setup_done\":true,\"quality\":\"720p30\"}\n";
constexpr std::uint32_t kMusicPid = 7002;

// The stand-in's "check-got" lines, in order.
std::vector<std::string> check_requests(const std::string& text) {
    std::vector<std::string> out;
    const std::string head = "check-got ";
    for (std::size_t at = text.find(head); at != std::string::npos; at = text.find(head, at + 1))
        out.push_back(text.substr(at + head.size(), text.find('\n', at) - at - head.size()));
    return out;
}

std::string type_of(const std::string& request) { return qv::json_field_str(request, "t"); }

// A tray with its window and the real sender, paired with a stand-in that
// answers the checks; sending once started.
struct CheckWorld {
    SenderWorld world;
    std::unique_ptr<qvtest::Proc> media;
    std::unique_ptr<qvtest::Proc> tray;

    CheckWorld(const sim::Machine& m, int media_port, const std::string& start_body) : world(m) {
        const auto live = world.root() / "media-live.json";
        const auto script = world.root() / "status.json";
        qvtest::put(script, "{\"t\":\"status\",\"feed\":\"receiving\",\"live\":\"no\",\"rx_checks\":1}\n");
        const std::string secret =
            world.pair("STREAMPC", media_port, script, {"--checks", "--media-live", live.string()});
        if (secret.size() != 64) return;
        media = world.media_peer(media_port, secret, {"--live", live.string()});
        std::filesystem::create_directories(world.data());
        qvtest::put(world.data() / "play-prefs.json", kPrefs);
        tray = world.sender({"--background"}, {{"QV_SIM_SESSION", "1"}});
        if (!wait_for([&] { return !qvtest::tray_token(world.data()).empty(); }, 30000)) return;
        if (!start_body.empty()) started = start(start_body);
    }
    bool started = false;

    bool start(const std::string& body) {
        if (api("POST", "/api/start", body).status != 200) return false;
        // The stand-in measures once the stream's pictures and sound arrive.
        return wait_for([&] { return contains(world.read("sender-status.json"), "\"sending\":1"); }, 60000) &&
               media->wait_for("connected 1", 60) &&
               wait_for([&] { return contains(qvtest::get(world.root() / "media-live.json"), "\"frames\":"); }, 30000);
    }
    qvtest::ApiAnswer api(const std::string& method, const std::string& path, const std::string& body = "") {
        return qvtest::tray_api(world.data(), method, path, body);
    }
    std::string state() { return api("GET", "/api/state").body; }
    std::string diagnostics() {
        return "\n--- live\n" + qvtest::get(world.root() / "media-live.json") + "\n--- media\n" + media->text() +
               "\n--- state\n" + state() + "\n--- control\n" + world.control_text() + "\n--- tray\n" + tray->text() +
               "\n--- sender.log\n" + world.read("sender.log");
    }
};

TEST(CheckRuns, StreamTestJudgesTheStreamThatArrives) {
    CheckWorld w(SenderWorld::default_machine(), 9341, "{\"synthetic\":1}");
    ASSERT_TRUE(w.started) << w.diagnostics();
    ASSERT_TRUE(wait_for([&] { return contains(w.state(), "\"stream_gate\":\"ready\""); }, 30000)) << w.diagnostics();

    const auto start = w.api("POST", "/api/streamtest", "{\"do\":\"start\"}");
    ASSERT_EQ(start.status, 200);
    EXPECT_TRUE(contains(start.body, "\"state\":\"running\"")) << start.body;
    std::string status;
    ASSERT_TRUE(wait_for(
        [&] {
            status = w.api("GET", "/api/streamtest").body;
            return !contains(status, "\"state\":\"running\"");
        },
        150000))
        << status;
    const qv::JsonValue st = qv::json_parse(status);
    ASSERT_EQ(st.get("state").str(), "done") << status << w.diagnostics();
    EXPECT_EQ(st.get("text").str(), "Stream Test finished.");
    std::vector<std::string> heads;
    for (const qv::JsonValue& l : st.get("lines").items) heads.push_back(l.get("head").str());
    ASSERT_GE(heads.size(), 5u) << status;
    // Pictures arrived; on a busy machine a long stall can make them count as stopped.
    EXPECT_TRUE(heads[0] == "Your Gaming PC's picture is arriving on your Streaming PC." ||
                heads[0] == "The picture from your Gaming PC stopped moving.")
        << status;
    EXPECT_EQ(heads[1], "Your Quorvane source is showing in the current OBS scene.") << status;
    EXPECT_EQ(heads[2], "Sound is arriving on your Streaming PC.") << status;
    EXPECT_TRUE(heads[3].rfind("The link between your PCs ", 0) == 0) << status;
    ASSERT_EQ(st.get("history").items.size(), 1u) << status;
    const std::string file = w.world.read("streamtest-history.txt");
    EXPECT_TRUE(std::regex_match(file, std::regex("[1-9][0-9]* (ok|warn|bad|partial) [0-9]+\n"))) << file;

    // prepare, start, twelve samples (OBS counts as measured from 20 s on), cancel.
    ASSERT_TRUE(wait_for([&] { return contains(w.world.control_text(), "check-got {\"t\":\"check.cancel\""); }))
        << w.world.control_text();
    const auto requests = check_requests(w.world.control_text());
    ASSERT_EQ(requests.size(), 15u) << w.world.control_text();
    EXPECT_EQ(requests[0], "{\"t\":\"check.prepare\"}");
    EXPECT_TRUE(contains(requests[1], "\"kind\":\"stream\"")) << requests[1];
    for (int i = 2; i < 14; ++i) EXPECT_EQ(type_of(requests[static_cast<std::size_t>(i)]), "check.sample") << i;
    EXPECT_EQ(type_of(requests[14]), "check.cancel");
    EXPECT_EQ(qv::json_field_int(requests[14], "id"), qv::json_field_int(requests[1], "id"));
}

// The music program with no window in front, a headset beside the speakers.
sim::Machine music_machine() {
    sim::Machine m = qvtest::three_programs();
    m.foreground = 0;
    qvtest::chat_on_headset(m);
    return m;
}

// Follows the tray's balloons and acts on each new one.
struct BalloonWatch {
    std::size_t seen = 0;
    std::vector<std::string> texts;
    void poll(const std::function<void(const std::string&)>& act) {
        const auto entries = sim::journal_read();
        std::size_t n = 0;
        for (const auto& j : entries) {
            if (j.value("kind", "") != "balloon" || j.value("title", "") != "Music check (Preview)") continue;
            if (++n <= seen) continue;
            seen = n;
            texts.push_back(j.value("text", ""));
            act(texts.back());
        }
    }
};

struct MusicRun {
    CheckWorld w;
    BalloonWatch balloons;
    // Each test its own media port: the tests run side by side in one network.
    explicit MusicRun(int media_port) : w(music_machine(), media_port, "") {}

    // Picks the music program, starts sending and the Music check from the menu.
    bool begin() {
        if (!w.tray) return false;
        (void)w.api("GET", "/api/exclude-apps");
        if (w.api("POST", "/api/exclude-apps", "{\"exe\":\"Spotify.exe\",\"mode\":\"hide\"}").status != 200) return false;
        if (!w.start("{\"whole\":1}")) return false;
        if (sim::set_session_state(kMusicPid, "inactive") != qvplat::Err::ok) return false;
        // A gate word that lets a run start (the tray's track snapshot is current).
        if (!wait_for(
                [&] {
                    const std::string word = qv::json_field_str(w.state(), "music_check");
                    return word == "ready" || word == "no_music_track" || word == "two_music_tracks";
                },
                30000))
            return false;
        const std::string pid = std::to_string(w.tray->pid());
        return sim::run_gui_command({"click", "--pid", pid, "right", "Music check (Preview)"}) == 0;
    }
    // Runs until the check ends; `act` sees each prompt.
    std::string finish(const std::function<void(const std::string&)>& act) {
        std::string status;
        wait_for(
            [&] {
                balloons.poll(act);
                status = w.api("GET", "/api/musiccheck").body;
                return contains(status, "\"state\":\"done\"") || contains(status, "\"state\":\"error\"") ||
                       contains(status, "\"state\":\"pick\"");
            },
            120000);
        // The closing balloon follows the state.
        const std::string last = qv::json_parse_or_null(status).get("text").str();
        wait_for([&] {
            balloons.poll([](const std::string&) {});
            return !balloons.texts.empty() && balloons.texts.back() == last;
        });
        // The stand-in prints each request before it answers; its output arrives through a pipe.
        const bool cancelled = contains(status, "\"state\":\"error\"");
        wait_for([&] {
            const std::string t = w.world.control_text();
            return cancelled ? contains(t, "check-got {\"t\":\"check.cancel\"") : contains(t, "\"music\":\"4");
        });
        return status;
    }
};

void play_on_prompt(const std::string& text) {
    if (text == "Play your music now and keep it playing." || text == "Play your music again.") {
        ASSERT_EQ(sim::set_session_state(kMusicPid, "active"), qvplat::Err::ok);
    }
    if (text == "Pause your music now." || text.rfind("Keep the music paused.", 0) == 0) {
        ASSERT_EQ(sim::set_session_state(kMusicPid, "inactive"), qvplat::Err::ok);
    }
}

TEST(CheckRuns, MusicCheckFromTheTrayMenu) {
    MusicRun r(9342);
    ASSERT_TRUE(r.begin()) << r.w.diagnostics();
    const std::string status = r.finish(play_on_prompt);
    const qv::JsonValue st = qv::json_parse_or_null(status);
    ASSERT_EQ(st.get("state").str(), "done") << status << r.w.diagnostics();
    EXPECT_EQ(st.get("text").str(), "Music check (Preview) finished.");
    EXPECT_EQ(st.get("source").str(), "Checked 'Spotify' (music app capture).");
    EXPECT_EQ(st.get("lines").dump(),
              R"([{"tone":"ok","head":"Your stream hears your music (track 1).","fix":""},)"
              R"({"tone":"ok","head":"Your VOD is music-free.","fix":""},)"
              R"({"tone":"info","head":"Your recording's track 1 is your stream's sound, so it has music.","fix":""},)"
              R"({"tone":"ok","head":"No music heard on recording track 3.","fix":""}])");
    EXPECT_EQ(st.get("rec_choices").dump(), "[3]");
    ASSERT_GE(r.balloons.texts.size(), 6u);
    EXPECT_EQ(r.balloons.texts.front(),
              "Have your music ready to play. The check takes about 30 seconds: play and pause your music when asked.");
    EXPECT_EQ(r.balloons.texts.back(), "Music check (Preview) finished.");

    // Five samples: the step, the device changes, the program's hash and the
    // flags; the music played in steps 1 and 3 (bit 2).
    std::vector<std::string> values;
    for (const std::string& q : check_requests(r.w.world.control_text()))
        if (type_of(q) == "check.sample") values.push_back(qv::json_field_str(q, "music"));
    ASSERT_EQ(values.size(), 5u) << r.w.world.control_text();
    const char* flags[] = {"00000001", "00000005", "00000001", "00000005", "00000001"};
    for (std::size_t i = 0; i < values.size(); ++i) {
        EXPECT_TRUE(std::regex_match(values[i], std::regex("^[0-4][0-9a-f]{24}$"))) << values[i];
        EXPECT_EQ(values[i].substr(0, 1), std::to_string(i));
        EXPECT_EQ(values[i].substr(17), flags[i]) << values[i];
        EXPECT_EQ(values[i].substr(1, 16), values[0].substr(1, 16)) << "nothing changed on this PC";
    }
}

TEST(CheckRuns, MusicCheckEndsWhenTheSoundOutputChanges) {
    MusicRun r(9343);
    ASSERT_TRUE(r.begin()) << r.w.diagnostics();
    const std::string status = r.finish([](const std::string& text) {
        play_on_prompt(text);
        if (text == "Pause your music now.") {
            ASSERT_EQ(sim::set_default_render(qvtest::kSimHeadset), qvplat::Err::ok);
        }
    });
    const qv::JsonValue st = qv::json_parse_or_null(status);
    ASSERT_EQ(st.get("state").str(), "error") << status << r.w.diagnostics();
    EXPECT_EQ(st.get("text").str(), "The sound output on your Gaming PC changed during the check. Run it again.");
    EXPECT_EQ(st.get("step").text, "2");
    const auto requests = check_requests(r.w.world.control_text());
    ASSERT_FALSE(requests.empty());
    EXPECT_EQ(type_of(requests.back()), "check.cancel") << r.w.world.control_text();
    int samples = 0;
    for (const std::string& q : requests) samples += type_of(q) == "check.sample";
    EXPECT_EQ(samples, 2) << "steps 0 and 1 only";
}

}  // namespace
