// Previews through the tray: the web API lists the simulated screen, its tile
// is a live JPEG of the simulated desktop made by the tray's preview child,
// a Start pauses the tiles and ends the child, and after the Stop they come
// back.
#include <dirent.h>

#include <gtest/gtest.h>

#include <fstream>

#include "platform/sim/capture_state.h"
#include "tests/capture/support/libjpeg.h"
#include "tests/e2e/tray_support.h"

namespace {

using qvtest::contains;
using qvtest::wait_for;

// A status of 0 means no usable answer came, so the loops below that poll for 200 simply ask
// again.
struct Reply {
    int status = 0;
    std::string head, body;
};

// One GET with the page token, the head kept (for the content type).
Reply get_api(qvtest::TrayWorld& w, const std::string& path) {
    const std::string port = w.port();
    const std::string req = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + port + "\r\nX-QV-Token: " + w.token() +
                            "\r\nConnection: close\r\n\r\n";
    std::string raw;
    Reply r;
    // Twelve bytes are just enough for "HTTP/1.1 200", which keeps the substr at offset 9 in range
    // and gives it all three status digits.
    if (!qv::local_api_exchange(port, req, raw, 10000) || raw.size() < 12) return r;
    r.status = std::atoi(raw.substr(9, 3).c_str());
    const std::size_t at = raw.find("\r\n\r\n");
    // Without a blank line, at is npos: the whole answer then lands in head and body stays empty.
    r.head = raw.substr(0, at);
    if (at != std::string::npos) r.body = raw.substr(at + 4);
    return r;
}

// Preview children of a process (their command line holds "--preview").
std::vector<int> preview_children(int parent) {
    std::vector<int> out;
    DIR* d = ::opendir("/proc");
    if (!d) return out;
    while (dirent* e = ::readdir(d)) {
        const int pid = std::atoi(e->d_name);
        // Entries that are not processes, such as "self", convert to 0 and are skipped.
        if (pid <= 0) continue;
        const std::string stat = qvtest::get("/proc/" + std::to_string(pid) + "/stat");
        // The program name in stat stands in parentheses and may itself hold spaces or ")", so
        // fields are counted from the last one. In "42 (a b) S 7 ..." the state is two characters
        // after it and the parent's pid follows the next space. State Z is a child that has ended
        // but is not yet reaped; it does not count as running.
        const std::size_t paren = stat.rfind(')');
        if (paren == std::string::npos || stat.size() < paren + 4 || stat[paren + 2] == 'Z') continue;
        const int ppid = std::atoi(stat.c_str() + stat.find(' ', paren + 2) + 1);
        std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
        const std::string cmd((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        // Arguments in cmdline end with a NUL. The length 10 takes in the NUL after the nine
        // characters of "--preview", so a longer option that merely begins that way does not
        // match.
        if (ppid == parent && cmd.find(std::string("--preview\0", 10)) != std::string::npos) out.push_back(pid);
    }
    ::closedir(d);
    return out;
}

TEST(TrayPreview, TilesShowTheDesktopPauseWhileSendingAndComeBack) {
    qvtest::TrayWorld w;
    // One flat colour, set before the tray starts, lets a single pixel of the tile prove what was
    // captured.
    qvplat::sim::Machine m = qvplat::sim::basic_machine();
    m.adapters[0].outputs[0].content.kind = "solid";
    m.adapters[0].outputs[0].content.colour = 0x2060A0;
    ASSERT_EQ(qvplat::sim::set_adapters(m.adapters), qvplat::Err::ok);
    // This reference stays usable because the test starts no second tray.
    auto& tray = w.start_tray();
    ASSERT_TRUE(w.wait_server()) << w.output(0);

    const Reply sources = get_api(w, "/api/sources?screens=1&w=320");
    ASSERT_EQ(sources.status, 200) << sources.body;
    EXPECT_TRUE(contains(sources.body,
                         "{\"screens\":[{\"id\":\"s1\",\"n\":1,\"label\":\"Screen 1 (main)\",\"main\":1,\"w\":1920,"
                         "\"h\":1080}]"))
        << sources.body;
    EXPECT_TRUE(contains(sources.body, "\"paused\":\"\"")) << sources.body;

    Reply tile;
    ASSERT_TRUE(wait_for([&] {
        tile = get_api(w, "/api/preview/s1.jpg?w=320");
        return tile.status == 200;
    }, 15000)) << tile.status << " " << tile.body << "\n" << w.output(0);
    EXPECT_TRUE(contains(tile.head, "Content-Type: image/jpeg")) << tile.head;
    const auto picture = qvtest::libjpeg_decode(std::vector<std::uint8_t>(tile.body.begin(), tile.body.end()));
    ASSERT_TRUE(picture.ok) << picture.error;
    EXPECT_EQ(picture.width, 320);
    EXPECT_EQ(picture.height, 180);
    // A width of 320 scales 1920x1080 to 320x180. Row 90, column 160 is its centre, at byte (28800
    // + 160) * 3 = 86880 with three bytes per pixel. The tolerance of 6 absorbs JPEG loss.
    const std::size_t mid = (90 * 320 + 160) * 3;
    EXPECT_NEAR(picture.rgb[mid], 0x20, 6);
    EXPECT_NEAR(picture.rgb[mid + 1], 0x60, 6);
    EXPECT_NEAR(picture.rgb[mid + 2], 0xA0, 6);
    // Repeated tile requests share one child. This must hold before the Start, or the later check
    // for no children would prove nothing.
    ASSERT_EQ(preview_children(tray.pid()).size(), 1u);

    // Sending pauses the tiles and ends the child.
    const auto start = w.api("POST", "/api/start", "{\"display\":1,\"monitor\":0}");
    ASSERT_EQ(start.status, 200) << start.body;
    ASSERT_TRUE(wait_for([&] { return w.fake_alive(0); }));
    // Checked without waiting: the child has to be gone by the time the sender is seen alive.
    EXPECT_TRUE(preview_children(tray.pid()).empty()) << "the Start held the previews and stopped the child";
    const Reply paused = get_api(w, "/api/preview/s1.jpg");
    EXPECT_EQ(paused.status, 409);
    EXPECT_EQ(paused.body, "{\"error\":\"Preview paused while live\",\"paused\":\"sending\"}");
    const Reply listed = get_api(w, "/api/sources?screens=1&w=320");
    EXPECT_EQ(listed.status, 200);
    EXPECT_TRUE(contains(listed.body, "\"paused\":\"sending\"")) << listed.body;
    // Neither request made while sending may have brought a child back.
    EXPECT_TRUE(preview_children(tray.pid()).empty());

    // The camera bookkeeping: the state's camera members, and the camera-off
    // request naming the running sender (which raises the epoch).
    const std::string state = w.state();
    EXPECT_TRUE(contains(state, "\"cam_epoch\":1,\"cam_peer\":\"\"")) << state;
    EXPECT_EQ(state.find("\"cam_session\":\"\""), std::string::npos) << state;
    const auto off = w.api("POST", "/api/camera-off", "{}");
    EXPECT_EQ(off.status, 200);
    EXPECT_EQ(off.body, "{\"ok\":1}");
    const std::string inst = qvtest::get(w.data() / "camera-off-request.txt");
    // More than the newline is required, since an empty name would make the search of the argument
    // log below match any sender.
    ASSERT_GT(inst.size(), 1u);
    EXPECT_EQ(inst.back(), '\n');
    EXPECT_TRUE(contains(w.argv_log(), "--status-inst|" + inst.substr(0, inst.size() - 1))) << w.argv_log();
    EXPECT_TRUE(contains(w.state(), "\"cam_epoch\":2,")) << w.state();

    // After the Stop the tiles come back.
    ASSERT_EQ(w.api("POST", "/api/stop", "").status, 200);
    // The Stop may be answered before the sender has exited, so its end is awaited before the
    // pause is expected to lift.
    ASSERT_TRUE(wait_for([&] { return !w.fake_alive(0); }, 10000));
    ASSERT_TRUE(wait_for([&] {
        const Reply s = get_api(w, "/api/sources?screens=1&w=320");
        return s.status == 200 && contains(s.body, "\"paused\":\"\"");
    }, 10000));
    ASSERT_TRUE(wait_for([&] {
        tile = get_api(w, "/api/preview/s1.jpg?w=320");
        return tile.status == 200;
    }, 15000)) << tile.status << " " << tile.body;
    EXPECT_EQ(preview_children(tray.pid()).size(), 1u);

    // Leaving the preview ends the child.
    ASSERT_EQ(w.api("POST", "/api/preview/stop", "{}").body, "{\"ok\":1}");
    EXPECT_TRUE(wait_for([&] { return preview_children(tray.pid()).empty(); }, 5000));
}

}  // namespace
