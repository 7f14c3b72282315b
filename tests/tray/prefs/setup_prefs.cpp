/*
 * Checks how setup choices are parsed, written as JSON, stored on disk and changed through the
 * settings API. The pure tests give text to SetupPrefs::parse in its repair and strict modes and
 * compare the three forms of to_json. The file tests put play-prefs.json and card-monitor.txt into
 * the fixture's data folder, load the record behind qv::setup_prefs(), and send request bodies to
 * qv::prefs_api. That call works on the same shared record, so tests load their own file first
 * when the starting values matter.
 */
#include "tray/prefs/setup_prefs.h"

#include <gtest/gtest.h>

#include <functional>

#include "common/process/tray_shared.h"
#include "data_folder_fixture.h"
#include "platform/files/files.h"

namespace {

using qv::SetupPrefs;
using qvtest::get;
using qvtest::put;

const std::string cam(64, 'a');
const std::string mic(64, 'b');

// The record comes back even when parse returns false, so a caller that cares must pass ok and
// look at it before reading fields.
SetupPrefs repaired(std::string_view text, bool* ok = nullptr) {
    SetupPrefs p;
    const bool r = SetupPrefs::parse(text, p, false, true);
    if (ok) *ok = r;
    return p;
}

bool strict_ok(std::string_view text, bool personal = false) {
    SetupPrefs p;
    return SetupPrefs::parse(text, p, personal, false);
}

// Repair resets a faulty member and keeps its neighbours: monitor 9 becomes 0 while setup_done
// stays true. Some faults still break the whole file: monitor 12 does, although card_monitor 12
// just becomes -1, and truex does for setup_done but not for golive_skip. Of repeated members the
// first valid value wins, so 2 then 3 gives 2, and 9 then 3 gives 3.
TEST(SetupPrefsParse, RepairKeepsWhatIsValidStrictRefusesAnyFault) {
    using Check = std::function<void(const SetupPrefs&)>;
    struct Case {
        std::string text;
        bool repair_ok;  // false: the whole file reads as broken
        Check check;     // on the repaired record
        // The rows that set this to true show what strict mode lets through: spaces around an
        // empty object, and an exclude pid and mode without a program, which repair resets to 0
        // and hide.
        bool strict = false;
    } cases[] = {
        {R"({"monitor":9,"setup_done":true})", true, [](auto& p) { EXPECT_EQ(p.monitor, 0); EXPECT_TRUE(p.setup_done); }},
        {R"({"monitor":12,"setup_done":true})", false, nullptr},
        {R"({"card_monitor":12,"monitor":4})", true, [](auto& p) { EXPECT_EQ(p.card_monitor, -1); EXPECT_EQ(p.monitor, 4); }},
        {R"({"future":{"a":[1,2,{"b":"c\"d"}]},"monitor":2})", true,
         [](auto& p) { EXPECT_EQ(p.extra_members, R"("future":{"a":[1,2,{"b":"c\"d"}]})"); EXPECT_EQ(p.monitor, 2); }},
        {R"({"monitor":2,"monitor":3})", true, [](auto& p) { EXPECT_EQ(p.monitor, 2); }},
        {R"({"monitor":9,"monitor":3})", true, [](auto& p) { EXPECT_EQ(p.monitor, 3); }},
        {R"({"audio_roles":{"game":"{AB-1}","chat":"{ab-1}"},"audio_role_names":{"game":"G","chat":"C"}})", true,
         [](auto& p) {
             // The ids {AB-1} and {ab-1} differ in letter case alone and count as one device. The
             // first role, game, keeps it; chat loses both the id and its name.
             EXPECT_EQ(p.audio_roles[0], "{AB-1}");
             EXPECT_EQ(p.audio_role_names[0], "G");
             EXPECT_EQ(p.audio_roles[1], "");
             EXPECT_EQ(p.audio_role_names[1], "");
         }},
        {R"({"game_title":"a\"b","game_exe":"x.exe"})", true, [](auto& p) { EXPECT_EQ(p.game_title, ""); EXPECT_EQ(p.game_exe, "x.exe"); }},
        {R"({"x":)" + std::string(17, '[') + std::string(17, ']') + "}", false, nullptr},
        {R"({"x":)" + std::string(16, '[') + std::string(16, ']') + "}", true, [](auto& p) { EXPECT_FALSE(p.extra_members.empty()); }},
        {R"({"vmode":"film","camera":"ABC","camera_name":"Cam"})", true,
         [](auto& p) { EXPECT_EQ(p.vmode, "screen"); EXPECT_EQ(p.camera, ""); EXPECT_EQ(p.camera_name, ""); }},
        {R"({"audio_exclude_exe":"","audio_exclude_pid":55,"audio_exclude_mode":"track"})", true,
         [](auto& p) { EXPECT_EQ(p.audio_exclude_pid, 0u); EXPECT_EQ(p.audio_exclude_mode, "hide"); }, true},
        {R"({"audio_exclude_exe":"explorer.exe"})", true, [](auto& p) { EXPECT_EQ(p.audio_exclude_exe, ""); }},
        {R"({"audio_exclude_pid":4294967296})", true, [](auto& p) { EXPECT_EQ(p.audio_exclude_pid, 0u); }},
        {R"({"golive_skip":truex})", true, [](auto& p) { EXPECT_FALSE(p.golive_skip); }},
        {R"({"golive_skip":true,"setup_done":truex})", false, nullptr},
        {R"({"quality":"4k"})", true, [](auto& p) { EXPECT_EQ(p.quality, ""); }},
        {R"({"monitor":1} x)", false, nullptr},
        {R"( {} )", true, [](auto& p) { EXPECT_EQ(p, SetupPrefs()); }, true},
    };
    for (const auto& c : cases) {
        bool ok = false;
        const SetupPrefs p = repaired(c.text, &ok);
        EXPECT_EQ(ok, c.repair_ok) << c.text;
        // Rows for broken files carry an empty function, which would throw if called.
        if (ok && c.check) c.check(p);
        EXPECT_EQ(strict_ok(c.text), c.strict) << c.text;
    }
}

TEST(SetupPrefsParse, StrictAcceptsAWholeValidRequest) {
    const std::string body = R"({"setup_done":true,"monitor":3,"card_monitor":-1,"vmode":"window","game_exe":"game.exe",)"
                             R"("camera":")" + cam + R"(","camera_name":"Cam","audio_roles":{"music":"{0.1}"},)"
                             R"("audio_exclude_exe":"spotify.exe","audio_exclude_pid":77,"audio_exclude_mode":"track",)"
                             R"("whole_screen":false,"quality":"720p30","golive_skip":true})";
    SetupPrefs p;
    ASSERT_TRUE(SetupPrefs::parse(body, p, false, false));
    EXPECT_EQ(p.monitor, 3);
    EXPECT_EQ(p.vmode, "window");
    EXPECT_EQ(p.audio_roles[2], "{0.1}");
    EXPECT_EQ(p.audio_exclude_pid, 77u);
    EXPECT_TRUE(p.golive_skip);
    // 8191 spaces and two braces make 8193 characters. A short empty object passes strict mode, so
    // the length is what gets this one refused.
    EXPECT_FALSE(strict_ok(std::string(8193 - 2, ' ').insert(0, "{") + "}"));
    EXPECT_TRUE(strict_ok(R"({"camera":")" + cam + R"("})", true));
    // The value card is legal for vmode, as the round trip in the next test shows. The refusal is
    // about the member, which a personal request may not carry.
    EXPECT_FALSE(strict_ok(R"({"vmode":"card"})", true));
}

TEST(SetupPrefsJson, ThreeForms) {
    SetupPrefs p;
    p.setup_done = true;
    p.monitor = 2;
    p.card_monitor = 1;
    p.vmode = "card";
    p.game_title = "A\"b\\c\x01";
    p.camera = cam;
    p.camera_name = "Cam";
    p.audio_roles[1] = "{C}";
    p.audio_roles[3] = "{A}";
    p.audio_role_names[3] = "Alerts";
    p.audio_exclude_exe = "spotify.exe";
    p.audio_exclude_pid = 42;
    p.audio_exclude_mode = "track";
    p.quality = "720p60";
    p.extra_members = R"("future":1)";
    const std::string texts = R"("vmode":"card","game_exe":"","game_class":"","game_title":"A\"b\\c","camera":")" + cam +
                              R"(","mic":"","camera_name":"Cam","mic_name":"")";
    // Roles without a device are left out, so game and music do not appear. A role with a device
    // is listed in both objects even when its name is empty, as for chat.
    const std::string tail = R"(,"audio_roles":{"chat":"{C}","alerts":"{A}"},"audio_role_names":{"chat":"","alerts":"Alerts"},)"
                             R"("audio_exclude_exe":"spotify.exe","audio_exclude_pid":42,"audio_exclude_mode":"track",)"
                             R"("quality":"720p60")";
    // The API form carries card_monitor but not the unknown members; the file form is the reverse,
    // since the card monitor has its own file. The personal form holds just the two device ids and
    // their names.
    EXPECT_EQ(SetupPrefs::to_json(p, false, false), R"({"setup_done":true,"monitor":2,"card_monitor":1,)" + texts + tail + "}");
    EXPECT_EQ(SetupPrefs::to_json(p, false, true), R"({"setup_done":true,"monitor":2,)" + texts + tail + R"(,"future":1})");
    EXPECT_EQ(SetupPrefs::to_json(p, true, false), R"({"camera":")" + cam + R"(","mic":"","camera_name":"Cam","mic_name":""})");

    // What the file form writes reads back the same (the dropped control byte aside).
    SetupPrefs back;
    // The quote is a reason for the new title too: the parser empties a title that holds one, so
    // the old value could not compare equal.
    p.game_title = "plain";
    ASSERT_TRUE(SetupPrefs::parse(SetupPrefs::to_json(p, false, true), back, false, true));
    back.card_monitor = p.card_monitor;
    EXPECT_EQ(back, p);
}

struct PrefsFilesTest : qvtest::DataFolderTest {
    qv::Liveness liveness = qv::Liveness::gone;
    int bumps = 0;
    void SetUp() override {
        DataFolderTest::SetUp();
        // The lambdas hold this fixture's address, so TearDown must take them out again before the
        // object is destroyed.
        qv::set_prefs_hooks({[this] { return liveness; }, [this] { ++bumps; }});
    }
    void TearDown() override {
        qv::set_prefs_hooks({});
        DataFolderTest::TearDown();
    }
    std::string api(const std::string& body, bool personal, int& status) { return qv::prefs_api(body, personal, status); }
};

TEST_F(PrefsFilesTest, MissingFileShowsTheWholeScreenOnlyBeforePairing) {
    SetupPrefs p;
    p.load();
    // With neither a preferences file nor a pairing file, load turns whole_screen on. The pairing
    // file below is enough to stop that, even with one byte in it.
    EXPECT_TRUE(p.whole_screen);
    put(at("sender-pair-v2.bin"), "x");
    p.load();
    EXPECT_FALSE(p.whole_screen);
    put(at("play-prefs.json"), "{broken");
    p.load();
    EXPECT_EQ(p, SetupPrefs());
}

TEST_F(PrefsFilesTest, CardMonitorMovesToItsOwnFile) {
    put(at("play-prefs.json"), R"({"monitor":1,"card_monitor":3,"zzz":true})");
    SetupPrefs& p = qv::setup_prefs();
    // Loading is what moves the value: it writes 3 to card-monitor.txt and rewrites
    // play-prefs.json without the member. The unknown zzz must survive that rewrite.
    p.load();
    EXPECT_EQ(p.card_monitor, 3);
    EXPECT_EQ(get(at("card-monitor.txt")), "3\n");
    const std::string file = get(at("play-prefs.json"));
    EXPECT_EQ(file.find("card_monitor"), std::string::npos) << file;
    EXPECT_NE(file.find(R"("zzz":true)"), std::string::npos) << file;

    int status = 0;
    const std::string reply = api("{}", false, status);
    EXPECT_EQ(status, 200);
    EXPECT_NE(reply.find(R"("card_monitor":3)"), std::string::npos) << reply;

    SetupPrefs later;
    later.load();  // no card_monitor in play-prefs.json any more: taken from card-monitor.txt
    EXPECT_EQ(later.card_monitor, 3);
}

TEST_F(PrefsFilesTest, CardMonitorFileRules) {
    EXPECT_TRUE(qv::save_card_monitor(-5));
    EXPECT_FALSE(std::filesystem::exists(at("card-monitor.txt")));
    // Blank space around the number is ignored, so a file with Windows line ends still reads as 4.
    // The values 9 and 12 and an empty file give -1, which means no choice.
    for (auto [text, want] : {std::pair{" 4\r\n", 4}, {"9\n", -1}, {"12", -1}, {"", -1}, {"-1\n", -1}}) {
        put(at("card-monitor.txt"), text);
        EXPECT_EQ(qv::read_card_monitor(), want) << text;
    }
    EXPECT_TRUE(qv::save_card_monitor(-5));
    EXPECT_EQ(get(at("card-monitor.txt")), "-1\n");
}

TEST_F(PrefsFilesTest, ApiSavesStrictChoicesAndKeepsUnknownFileMembers) {
    put(at("play-prefs.json"), R"({"monitor":1,"later":[1]})");
    qv::setup_prefs().load();
    int status = 0;
    // A request may not carry an unknown member, even one that stands in the file with the same
    // value. Strict mode also refuses a repeat whose two values agree.
    EXPECT_EQ(api(R"({"later":[1]})", false, status), R"({"error":"Invalid setup choices"})");
    EXPECT_EQ(status, 400);
    EXPECT_EQ(api(R"({"monitor":2,"monitor":2})", false, status), R"({"error":"Invalid setup choices"})");
    EXPECT_EQ(api(R"({"vmode":"card"})", true, status), R"({"error":"Invalid setup choices"})");

    // The camera goes from unset to a valid id, which raises bumps to 1. The reply is built from
    // the shared record, and the unknown member is written back at the end of the file.
    const std::string reply = api(R"({"monitor":5,"camera":")" + cam + R"("})", false, status);
    EXPECT_EQ(status, 200);
    EXPECT_EQ(reply, SetupPrefs::to_json(qv::setup_prefs(), false, false));
    EXPECT_EQ(bumps, 1);
    const std::string file = get(at("play-prefs.json"));
    EXPECT_NE(file.find(R"("monitor":5)"), std::string::npos);
    EXPECT_NE(file.find(R"(,"later":[1]})"), std::string::npos) << file;
    EXPECT_EQ(file.back(), '\n');

    EXPECT_EQ(api(R"({"mic":")" + mic + R"("})", true, status), R"({"ok":1})");
    EXPECT_EQ(qv::setup_prefs().mic, mic);
    EXPECT_EQ(bumps, 1);  // the camera did not change
}

TEST_F(PrefsFilesTest, ApiRefusesChangesWhileSending) {
    put(at("play-prefs.json"), R"({"mic":")" + mic + R"("})");
    qv::setup_prefs().load();
    liveness = qv::Liveness::alive;
    int status = 0;
    // While the sender is alive, the answer depends on the request. Device changes are refused in
    // both request kinds, and a personal request is refused even when it is empty. Quality and
    // whole_screen get their own texts and a code member.
    struct Case {
        std::string body;
        bool personal;
        std::string want;
    } cases[] = {
        {"{}", true, R"({"error":"Stop the feed before changing Camera or Mic"})"},
        {R"({"mic_name":"x"})", false, R"({"error":"Stop the feed before changing Camera or Mic"})"},
        {R"({"quality":"720p30"})", false, R"({"code":"sending","error":"Stop the feed before changing the picture quality"})"},
        {R"({"whole_screen":true})", false, R"({"code":"sending","error":"Stop the feed before changing what viewers see"})"},
    };
    const SetupPrefs before = qv::setup_prefs();
    for (const auto& c : cases) {
        EXPECT_EQ(api(c.body, c.personal, status), c.want) << c.body;
        EXPECT_EQ(status, 409);
    }
    EXPECT_EQ(qv::setup_prefs(), before);
    // A monitor choice still goes through while sending. Searching backwards from position 0 can
    // match at the start alone, so this is a test for the prefix.
    EXPECT_EQ(api(R"({"whole_screen":false,"monitor":1})", false, status).rfind(R"({"setup_done")", 0), 0u);
    EXPECT_EQ(status, 200);
}

TEST_F(PrefsFilesTest, ReadOnlyFileAnswers500AndLosesNothing) {
    put(at("play-prefs.json"), R"({"monitor":1})");
    qv::setup_prefs().load();
    const SetupPrefs before = qv::setup_prefs();
    // This must be an ASSERT: without the read-only mark the save would succeed and the checks
    // below would not test a failure.
    ASSERT_EQ(qvplat::set_read_only(at("play-prefs.json"), true), qvplat::Err::ok);
    int status = 0;
    EXPECT_EQ(api(R"({"monitor":6,"card_monitor":4})", false, status),
              R"({"error":"Could not save your setup choices"})");
    EXPECT_EQ(status, 500);
    // Neither 6 nor 4 may stay in the shared record, or later replies would show choices that are
    // not on disk.
    EXPECT_EQ(qv::setup_prefs(), before);
    EXPECT_EQ(get(at("play-prefs.json")), R"({"monitor":1})");
    // Nor does the card monitor of the refused save come back after a restart.
    EXPECT_FALSE(std::filesystem::exists(at("card-monitor.txt")));
}

}  // namespace
