// The send-sound setting, the app-list rules, the soundpick route, the
// missing-roles list and the playback-device list.
#include "tray/sound/send_sound.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <thread>

#include "platform/fault.h"
#include "platform/sim/control.h"
#include "tests/support/temp_dir.h"

namespace {

namespace sim = qvplat::sim;

using qvtest::put;
std::string slurp(const std::filesystem::path& p) { return qvtest::get(p); }

// A list is empty or holds one to six names joined by single commas. Each name needs something
// before .exe, in upper or lower case, and may be 64 bytes long: 60 letters and .exe fit, 61
// don't. Path characters, quotes and control characters are refused, while spaces and UTF-8
// letters pass.
TEST(SendSound, ValidAppListTable) {
    const struct {
        std::string list;
        bool ok;
    } cases[] = {
        {"", true},
        {"a.exe", true},
        {"A.EXE", true},
        {"Chat.exe,Game Bar.exe,x.Exe", true},
        {"a.exe,b.exe,c.exe,d.exe,e.exe,f.exe", true},
        {"a.exe,b.exe,c.exe,d.exe,e.exe,f.exe,g.exe", false},
        {"a.exe,", false},
        {",a.exe", false},
        {"a.exe,,b.exe", false},
        {std::string(60, 'x') + ".exe", true},
        {std::string(61, 'x') + ".exe", false},
        {".exe", false},
        {"c:a.exe", false},
        {"a/b.exe", false},
        {"a\"b.exe", false},
        {"a\x7f.exe", false},
        {"a\tb.exe", false},
        {"caf\xc3\xa9.exe", true},
        {"a.exe.txt", false},
    };
    for (const auto& c : cases) EXPECT_EQ(qv::valid_app_list(c.list), c.ok) << c.list;
}

TEST(SendSound, SoundpickRefusalsAndSaves) {
    qvtest::TempDir dir("qv-sound");
    put(dir.path / "send-sound.txt", "1\nChat.exe\n");
    // The rows run in order on one file, so each file column also shows what the row before left.
    // One bad name refuses the whole list and keeps the old setting. An empty body is a valid
    // save: missing fields count as desktop off and no apps.
    const struct {
        std::string body;
        int status;
        std::string reply;
        std::string file;
    } cases[] = {
        // Seven names are refused before any name is looked at.
        {R"({"apps":"a,b,c,d,e,f,g"})", 400, R"({"error":"Up to 6 apps"})", "1\nChat.exe\n"},
        {R"({"apps":"Chat.exe,bad"})", 400, R"({"error":"apps"})", "1\nChat.exe\n"},
        {R"({"desktop":1,"apps":"a.exe,B.EXE"})", 200, R"({"ok":1})", "1\na.exe,B.EXE\n"},
        {"", 200, R"({"ok":1})", "0\n\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        const qvweb::ApiReply r = qv::soundpick_api(dir.path, c.body);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.body, c.reply);
        EXPECT_EQ(slurp(dir.path / "send-sound.txt"), c.file);
    }
}

TEST(SendSound, FailedSaveKeepsThePreviousFile) {
    qvtest::TempDir dir("qv-sound");
    put(dir.path / "send-sound.txt", "0\nChat.exe\n");
    // A folder where the temporary file would go makes the save fail.
    std::filesystem::create_directory(dir.path / "send-sound.txt.tmp");
    // The body is valid, so the 500 can only come from the save itself.
    const qvweb::ApiReply r = qv::soundpick_api(dir.path, R"({"apps":"Game.exe"})");
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(r.body, R"({"error":"save"})");
    // The new text goes to the temporary file first and replaces the setting only once it is
    // written, so a failed save can't leave half a setting or lose the old one.
    EXPECT_EQ(slurp(dir.path / "send-sound.txt"), "0\nChat.exe\n");
}

TEST(SendSound, LoadTable) {
    qvtest::TempDir dir("qv-sound");
    // Loading has no error result: a missing file, a missing second line or a broken list gives
    // defaults for that part only. Both kinds of line end are accepted, and the carriage return
    // must not become part of the last name.
    const struct {
        const char* text;  // nullptr: no file
        bool desktop;
        const char* apps;
    } cases[] = {
        {nullptr, false, ""},
        {"1\r\nChat.exe,Game.exe\r\n\r\n", true, "Chat.exe,Game.exe"},
        {"10\nChat.exe\n", true, "Chat.exe"},  // the first byte decides
        {"0\nChat.exe\n", false, "Chat.exe"},
        {"1\nnot a program\n", true, ""},      // a broken list is dropped, the flag kept
        {"1", true, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text ? c.text : "(none)");
        // Removed first so that no row can read the text of the one before.
        std::filesystem::remove(dir.path / "send-sound.txt");
        if (c.text) put(dir.path / "send-sound.txt", c.text);
        const qv::SendSound s = qv::load_send_sound(dir.path);
        EXPECT_EQ(s.desktop, c.desktop);
        EXPECT_EQ(s.apps, c.apps);
    }
}

TEST(SendSound, ConcurrentSavesLeaveOneWholeSetting) {
    qvtest::TempDir dir("qv-sound");
    // The two settings differ in flag, names and length, so a file mixed from both, or a longer
    // one with a shorter one written over its start, would match neither expected text.
    const qv::SendSound a{true, "Alpha.exe,Beta.exe,Gamma.exe"};
    const qv::SendSound b{false, "Delta.exe"};
    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    for (int t = 0; t < 4; ++t) {
        // The thread number is copied because the loop goes on changing t while the threads run;
        // the rest is shared by reference.
        threads.emplace_back([&, t] {
            // Each thread switches between the two settings, and threads with odd and even numbers
            // start on different ones. That makes 80 saves in all.
            for (int i = 0; i < 20; ++i)
                if (!qv::save_send_sound(dir.path, (t + i) % 2 ? a : b)) ++failures;
        });
    }
    for (auto& t : threads) t.join();
    // No save may fail just because another is under way on the same file.
    EXPECT_EQ(failures.load(), 0);
    const std::string text = slurp(dir.path / "send-sound.txt");
    // Which thread saves last isn't fixed, so either setting is right as long as it is whole.
    EXPECT_TRUE(text == "1\nAlpha.exe,Beta.exe,Gamma.exe\n" || text == "0\nDelta.exe\n") << text;
}

TEST(SendSound, RolesMissingList) {
    // The names come out in a different order from the status, and Chat is left out because it
    // belongs to another field.
    EXPECT_EQ(qv::roles_missing_list(R"({"sending":1,"roles_missing":["Music","Game"],"x":["Chat"]})"),
              R"(["Game","Music"])");
    EXPECT_EQ(qv::roles_missing_list(R"({"sending":1,"roles_missing":[]})"), "[]");
    // An array under another key doesn't count: without the roles_missing field the list is empty.
    EXPECT_EQ(qv::roles_missing_list(R"({"sending":1,"other":["Chat"]})"), "[]");
    EXPECT_EQ(qv::roles_missing_list(R"({"roles_missing":["Chat"]})"), R"(["Chat"])");
    EXPECT_EQ(qv::roles_missing_list(R"("roles_missing":[)"), "[]");  // 16 bytes
    // The array never closes, so the names already read are dropped and the list is empty, not
    // partial.
    EXPECT_EQ(qv::roles_missing_list(R"({"sending":1,"roles_missing":["Chat","Alerts","Chat")"), "[]");
}

TEST(SendSound, AudioEndpointsList) {
    sim::Machine m = sim::basic_machine();
    m.render.clear();
    // 34 devices are made and number 3 is unplugged, which leaves 33. The list stops at 32, so it
    // holds 0 to 2 and 4 to 32, and number 33 is the one cut off.
    for (int i = 0; i < 34; ++i) {
        sim::Endpoint e;
        char id[80];
        // The index fills the last 12 digits of the id, so the checks below can tell from the text
        // which device is listed.
        std::snprintf(id, sizeof id, "{0.0.0.00000000}.{6f1c2d3e-0a1b-4c5d-8e9f-%012d}", i);
        e.id = id;
        // A device without a name must still be listed, with an empty name.
        e.name = i == 1 ? "" : "Speakers " + std::to_string(i);
        e.is_default = i == 2;
        if (i == 3) e.state = "unplugged";
        m.render.push_back(e);
    }
    sim::TempMachine machine(m);
    const std::string text = qv::audio_endpoints_json();
    // The expected start runs from device 2 straight to device 4, which shows that the unplugged
    // one is skipped and not listed with a mark.
    EXPECT_EQ(text.rfind(R"({"endpoints":[{"id":"{0.0.0.00000000}.{6f1c2d3e-0a1b-4c5d-8e9f-000000000000}",)"
                         R"("name":"Speakers 0","default":0},{"id":"{0.0.0.00000000}.{6f1c2d3e-0a1b-4c5d-8e9f-)"
                         R"(000000000001}","name":"","default":0},{"id":"{0.0.0.00000000}.{6f1c2d3e-0a1b-4c5d-)"
                         R"(8e9f-000000000002}","name":"Speakers 2","default":1},{"id":"{0.0.0.00000000}.)"
                         R"({6f1c2d3e-0a1b-4c5d-8e9f-000000000004}")",
                         0),
              0u)
        << text;
    std::size_t n = 0;
    for (auto at = text.find("\"id\""); at != std::string::npos; at = text.find("\"id\"", at + 1)) ++n;
    EXPECT_EQ(n, 32u);  // 33 active devices, the first 32 listed
    EXPECT_EQ(text.find("000000000033"), std::string::npos);
    EXPECT_EQ(text.substr(text.size() - 3), "}]}");

    qvplat::fault::set("audio.enumerator.fail");
    const qvweb::ApiReply r = qv::audio_endpoints_api();
    // Cleared before the last request below, which must answer 200 again: a failed listing isn't
    // remembered.
    qvplat::fault::clear_all();
    EXPECT_EQ(r.status, 503);
    EXPECT_EQ(r.body, R"({"error":"Couldn't list your playback devices. Try again."})");
    EXPECT_EQ(qv::audio_endpoints_api().status, 200);
}

}  // namespace
