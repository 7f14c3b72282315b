/*
 * Checks the tray's helper routes: the list of capturable windows, the sound fix, the camera and
 * microphone list, and the refusals of the test tone and sync fix. The window tests build a
 * simulated desktop and compare the complete JSON, so both the choice of windows and their order
 * count. The route tests steer the handlers through hooks that belong to the process, so a test
 * that sets them clears them again at its end. The reply builders get the text a helper program
 * would print.
 */
#include "tray/api/tool_routes.h"

#include <gtest/gtest.h>

#include "capture/anticheat.h"
#include "data_folder_fixture.h"
#include "platform/system/registry.h"
#include "platform/sim/control.h"

namespace {

constexpr std::uint32_t own_pid = 4300001;

// A desktop with every kind of window the list must leave out, beside a game
// and a window whose process cannot be opened.
qvplat::sim::Machine hostile_desktop() {
    qvplat::sim::Machine m = qvplat::sim::basic_machine();
    // The returned reference points into the vector and goes stale when the next window is added,
    // so each caller changes its window in the same statement.
    auto window = [&](std::uint64_t hwnd, std::uint32_t pid, const char* title, const char* cls) -> qvplat::sim::Window& {
        qvplat::sim::Window w;
        w.hwnd = hwnd;
        w.pid = pid;
        w.title = title;
        w.cls = cls;
        w.rect = {0, 0, 800, 600};
        m.windows.push_back(w);
        return m.windows.back();
    };
    auto process = [&](std::uint32_t pid, const char* path, bool denied = false) {
        qvplat::sim::Process p;
        p.pid = pid;
        p.path = path;
        p.open_denied = denied;
        m.processes.push_back(p);
    };
    process(own_pid, "C:\\Program Files\\Quorvane\\quorvane.exe");
    process(4300002, "C:\\Games\\Demo\\DemoClient-Win64-Shipping.exe");
    process(4300003, "C:\\Windows\\explorer.exe");
    // Opening this process is denied, so its window can be listed only with an empty "exe".
    process(4300004, "C:\\Secret\\guarded.exe", true);
    process(4300005, "C:\\Tools\\tool.exe");
    // Each of the first six windows breaks one rule: hidden, owned, tool window, untitled, the
    // tray's own, and Explorer. The last two must stay. Window 0x104 has two uses, as the untitled
    // case and as the owner of 0x102.
    window(0x101, 4300005, "Hidden", "Plain").visible = false;
    window(0x102, 4300005, "Owned", "Plain").owner = 0x104;
    window(0x103, 4300005, "Palette", "Plain").tool_window = true;
    window(0x104, 4300005, "", "Plain");
    window(0x105, own_pid, "Quorvane", "QuorvaneTray");
    window(0x106, 4300003, "File Explorer", "CabinetWClass");
    // The quotes in the title must be escaped in the JSON, while the angle brackets pass as they
    // are.
    window(0x107, 4300004, "Guarded \"<b>\"", "unrealwindow");
    window(0x108, 4300002, "Demo", "UnrealWindow");
    return m;
}

TEST(ToolRoutes, WindowListLeavesOutWhatIsNotAGame) {
    qvplat::sim::TempMachine machine(hostile_desktop());
    // Handles are sent as decimal text: 0x107 is 263 and 0x108 is 264. Text keeps a 64-bit handle
    // exact in a script, whose numbers are exact only up to 53 bits.
    EXPECT_EQ(qv::window_list_json(own_pid, false),
              R"([{"title":"Guarded \"<b>\"","exe":"","cls":"unrealwindow","hwnd":"263"},)"
              R"({"title":"Demo","exe":"DemoClient-Win64-Shipping.exe","cls":"UnrealWindow","hwnd":"264"}])");
}

TEST(ToolRoutes, WindowListUnderAntiCheatOpensNoProcess) {
    qvplat::sim::Machine m = hostile_desktop();
    m.windows.push_back({});
    m.windows.back().hwnd = 0x109;
    m.windows.back().pid = 4300005;
    m.windows.back().title = "Launcher";
    m.windows.back().cls = "Chrome_WidgetWin_1";
    qvplat::sim::TempMachine machine(m);
    // Demo has lost its "exe", although its process could be opened, which shows that no process
    // was looked up. The added launcher window is left out too.
    EXPECT_EQ(qv::window_list_json(own_pid, true),
              R"([{"title":"Guarded \"<b>\"","exe":"","cls":"unrealwindow","hwnd":"263"},)"
              R"({"title":"Demo","exe":"","cls":"UnrealWindow","hwnd":"264"}])");
}

TEST(ToolRoutes, LegacyToolsOffGivesEmptyListAndNoSoundFix) {
    qvplat::sim::TempMachine machine(hostile_desktop());
    qvcap::set_tray_sender_hooks({});  // legacy window capture off
    EXPECT_EQ(qv::route_windows().body, "[]");
    const qv::RouteReply r = qv::route_fixaudio(R"({"exe":"game.exe"})");
    EXPECT_EQ(r.status, 409);
    EXPECT_EQ(r.body, R"({"error":"App mixer changes require legacy window capture"})");
}

TEST(ToolRoutes, SoundFixRefusesNamesNoProgramHas) {
    qvplat::sim::TempMachine machine(hostile_desktop());
    qvcap::reset_detection_state_for_test();
    qvcap::set_tray_sender_hooks(
        {[] { return true; }, [] { return qv::Liveness::gone; }, [] { return false; }, [] { return false; }});
    // Has to hold before the loop: with the legacy tools off, the route would answer 409 and the
    // name check would never be reached.
    ASSERT_TRUE(qvcap::legacy_window_tools_allowed());
    // Covers an empty and a missing name, then a quote, a backslash and line breaks, which no file
    // name on Windows can contain.
    for (const char* body : {R"({"exe":""})", "{}", R"({"exe":"a\"b.exe"})", R"({"exe":"game.exe\\"})",
                             "{\"exe\":\"game\r\n.exe\"}", "{\"exe\":\"game\n.exe\"}"}) {
        const qv::RouteReply r = qv::route_fixaudio(body);
        EXPECT_EQ(r.status, 400) << body;
        EXPECT_EQ(r.body, R"({"error":"no game"})");
    }
    // The hooks hold for the whole process, so the legacy tools are switched off again for later
    // tests.
    qvcap::set_tray_sender_hooks({});
}

TEST(ToolRoutes, SoundFixTexts) {
    // The label drops ".exe", then "-Win64-Shipping", then "Client". For
    // "Client-Win64-Shipping.exe" that would leave nothing, so there only ".exe" goes.
    EXPECT_EQ(qv::fixaudio_label("SomeGameClient-Win64-Shipping.exe"), "SomeGame");
    EXPECT_EQ(qv::fixaudio_label("game.exe"), "game");
    EXPECT_EQ(qv::fixaudio_label("Client-Win64-Shipping.exe"), "Client-Win64-Shipping");
    EXPECT_EQ(qv::fixaudio_label("noext"), "noext");
    struct Case {
        const char* output;
        const char* body;
    };
    // The first output has both phrases, and "no audio session" wins over "already at 100%". Empty
    // output means the volume was changed, so "already" is 0.
    const Case cases[] = {
        {"x: no audio session\nx: already at 100%\n",
         R"({"ok":1,"already":1,"text":"Couldn't find SomeGame's sound in Windows. Play a moment of the game, then try again."})"},
        {"SomeGame: already at 100%\n",
         R"({"ok":1,"already":1,"text":"SomeGame itself is turned down. Raise Master Volume in SomeGame's sound settings. Quorvane keeps boosting it meanwhile."})"},
        {"",
         R"({"ok":1,"already":0,"text":"Fixed: SomeGame was turned down in Windows. It's at 100% now (your headset volume wasn't touched)."})"},
    };
    for (const Case& c : cases) EXPECT_EQ(qv::fixaudio_reply("SomeGameClient-Win64-Shipping.exe", c.output).body, c.body);
}

TEST(ToolRoutes, DeviceListPassThrough) {
    struct Case {
        const char* output;
        int status;
        const char* body;
    };
    // A line end after the JSON is cut off, but the rest must be one well-formed value. A wrong
    // closing bracket or a message printed before the JSON gives 503, so broken text never reaches
    // the page.
    const Case cases[] = {
        {"{\"cameras\":[],\"mics\":[]}\r\n", 200, R"({"cameras":[],"mics":[]})"},
        {"{\"cameras\":[{\"name\":\"Cam\"}],\"mics\":[]}", 200, R"({"cameras":[{"name":"Cam"}],"mics":[]})"},
        {"{\"cameras\":[],\"mics\":[]]", 503, R"({"error":"Could not list cameras and microphones"})"},
        {"", 503, R"({"error":"Could not list cameras and microphones"})"},
        {"\r\n", 503, R"({"error":"Could not list cameras and microphones"})"},
        {"error: no devices\n{\"cameras\":[]}", 503, R"({"error":"Could not list cameras and microphones"})"},
    };
    for (const Case& c : cases) {
        const qv::RouteReply r = qv::personal_devices_reply(c.output);
        EXPECT_EQ(r.status, c.status) << c.output;
        EXPECT_EQ(r.body, c.body) << c.output;
    }
}

TEST(ToolRoutes, TestToneAndSyncFixRefusals) {
    // This test has no fixture, so it sets up the temporary data folder itself before a route can
    // look for the real one.
    qvtest::test_local_app_data();
    qvplat::sim::TempMachine machine;
    qv::set_tool_hooks({[] { return std::string("live"); }, [] { return true; }});
    EXPECT_EQ(qv::route_test_tone().body, R"({"error":"Off while you are live"})");
    EXPECT_EQ(qv::route_sync_fix().body, R"({"error":"Off while you are live"})");
    EXPECT_EQ(qv::route_sync_fix().status, 409);
    qv::set_tool_hooks({[] { return std::string("notlive"); }, [] { return true; }});
    // The state is no longer live, so the route gets past that check and stops at the next one,
    // the missing sender.
    const qv::RouteReply r = qv::route_test_tone();  // no sender sends
    EXPECT_EQ(r.status, 409);
    EXPECT_EQ(r.body, R"({"error":"Start sending first."})");
    EXPECT_EQ(qv::route_sync_fix().status, 501);
    qv::set_tool_hooks({});
}

}  // namespace
