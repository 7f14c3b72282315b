// Matching and re-finding the game window, remembering its program and the
// game-in-front check, on a simulated desktop.
#include "capture/game_window.h"

#include <gtest/gtest.h>

#include "tests/capture/support/detection_env.h"

namespace {

using qvcap::WindowTarget;
using qvplat::ServiceState;
using qvplat::sim::Machine;
using qvplat::sim::Window;

// The text "5000001" in the fault names of SafeModeMatchesByClassAlone is kGame written out, so a
// change here has to be made there too.
constexpr std::uint32_t kGame = 5000001, kGame2 = 5000002, kLocked = 5000003, kOther = 5000004;

// Owner, visibility and the tool-window flag keep the defaults of Window, which make an ordinary
// top-level window: the game's window 100 is built by this call alone and is expected to match.
Window win(std::uint64_t hwnd, std::uint32_t pid, const char* title, const char* cls) {
    Window w;
    w.hwnd = hwnd;
    w.pid = pid;
    w.title = title;
    w.cls = cls;
    w.rect = {0, 0, 1280, 720};
    return w;
}

// Two processes share the file name Demo.exe but sit in different folders, so a test can tell a
// match by name from a match by path. kGame2 has no window at first; a test that needs a second
// instance adds one.
Machine desktop() {
    Machine m = qvplat::sim::basic_machine();
    // The last flag is set for kLocked alone, the process whose program path the tests expect to
    // be unreadable.
    m.processes = {{kGame, 4, "C:\\Games\\Demo\\Demo.exe", "", 1, false},
                   {kGame2, 4, "D:\\Other\\Demo.exe", "", 1, false},
                   {kLocked, 4, "C:\\Games\\Locked\\Locked.exe", "", 1, true},
                   {kOther, 4, "C:\\Tools\\notes.exe", "", 1, false}};
    // Windows 101, 102 and 103 copy the title, class and process of window 100 and differ from it
    // in one property each. When one of them is refused, that property must be the reason.
    Window owned = win(101, kGame, "Demo", "UnityWndClass");
    owned.owner = 100;
    Window tool = win(102, kGame, "Demo", "UnityWndClass");
    tool.tool_window = true;
    Window hidden = win(103, kGame, "Demo", "UnityWndClass");
    hidden.visible = false;
    // Z-order: the look-alikes come before the real window.
    m.windows = {owned, tool, hidden, win(100, kGame, "Demo", "UnityWndClass"),
                 win(110, kLocked, "Locked", "LockedClass"), win(120, kOther, "notes - Demo", "Notepad")};
    // GameInFrontByEngineClass starts from this state: the game's window is already in front
    // before the test changes anything.
    m.foreground = 100;
    return m;
}

class GameWindow : public qvtest::DetectionEnv {
protected:
    // The base set-up runs first, so nothing it does can replace the desktop installed here. Each
    // test gets a newly built desktop, and windows that another test added or closed don't carry
    // over.
    void SetUp() override {
        DetectionEnv::SetUp();
        use_machine(desktop());
    }
};

// The four strings of a target are title, program name, full path and class, in that order; an
// empty one is not compared.
TEST_F(GameWindow, MatchRules) {
    struct Case {
        const char* what;
        std::uint64_t hwnd;
        WindowTarget target;
        bool match;
    } cases[] = {
        {"exact title", 100, {u"Demo", u"", u"", u""}, true},
        {"title differs in case", 100, {u"demo", u"", u"", u""}, false},
        {"title longer", 100, {u"Demo ", u"", u"", u""}, false},
        {"title and class", 100, {u"Demo", u"", u"", u"UnityWndClass"}, true},
        {"class is case-sensitive", 100, {u"Demo", u"", u"", u"unitywndclass"}, false},
        {"owned window", 101, {u"Demo", u"", u"", u""}, false},
        {"tool window", 102, {u"Demo", u"", u"", u""}, false},
        {"invisible window", 103, {u"Demo", u"", u"", u""}, false},
        {"owned window by program", 101, {u"", u"Demo.exe", u"", u""}, false},
        {"gone window", 999, {u"Demo", u"", u"", u""}, false},
        {"program name ignores case", 100, {u"", u"DEMO.EXE", u"", u""}, true},
        {"program name and class", 100, {u"", u"demo.exe", u"", u"UnityWndClass"}, true},
        {"program name, wrong class", 100, {u"", u"demo.exe", u"", u"Other"}, false},
        {"program name, class differs in case", 100, {u"", u"demo.exe", u"", u"UNITYWNDCLASS"}, false},
        {"path, class differs in case", 100, {u"", u"", u"C:\\Games\\Demo\\Demo.exe", u"unityWndClass"}, false},
        {"path ignores case", 100, {u"", u"x.exe", u"c:\\games\\demo\\DEMO.exe", u""}, true},
        {"path wins over name", 100, {u"", u"Demo.exe", u"D:\\Other\\Demo.exe", u""}, false},
        {"title ignored with a program", 100, {u"Nope", u"Demo.exe", u"", u""}, true},
        {"unreadable process path", 110, {u"Locked", u"Locked.exe", u"", u"LockedClass"}, false},
        {"unreadable path, title only", 110, {u"Locked", u"", u"", u""}, true},
    };
    // Together the rows fix an order: a path decides over a program name, and either decides over
    // the title. On window 100, "x.exe" with the right path matches, while "Demo.exe" with the D:
    // path does not. A class, when given, must agree as well. Window 110 shows that there is no
    // falling back: its title and class are right, but a program is named and its path can't be
    // read, so it is refused.
    for (const auto& c : cases) EXPECT_EQ(qvcap::match_capture_window(c.hwnd, c.target), c.match) << c.what;
}

TEST_F(GameWindow, SafeModeMatchesByClassAlone) {
    // The running service is what switches matching to safe mode. The detection state is reset
    // after that and not before, so the calls below judge by the new service state.
    ASSERT_EQ(qvplat::sim::set_service("BEService", ServiceState::running), qvplat::Err::ok);
    qvcap::reset_detection_state_for_test();
    // Armed for a single use, the fault would be spent by the first attempt to open the game's
    // process. The last check of the test finds it still armed, which covers all the match calls
    // in between.
    qvplat::fault::set("processes.open.denied:5000001", 1);
    // The path would not match, but it is not read: the class decides.
    EXPECT_TRUE(qvcap::match_capture_window(100, {u"", u"", u"Z:\\elsewhere.exe", u"UnityWndClass"}));
    // Outside safe mode this same target matches window 100 by its program name. Here the name
    // can't be compared, and without a class there is nothing left to decide by, so the answer is
    // no.
    EXPECT_FALSE(qvcap::match_capture_window(100, {u"", u"Demo.exe", u"", u""})) << "no class: nothing matches";
    EXPECT_FALSE(qvcap::match_capture_window(100, {u"", u"Demo.exe", u"", u"unitywndclass"}));
    // A target without a program is still matched by its title first, as
    // outside safe mode: the class alone does not decide.
    EXPECT_TRUE(qvcap::match_capture_window(100, {u"Demo", u"", u"", u""}));
    // The class is right and the title wrong, then the other way round: for a target without a
    // program both have to agree.
    EXPECT_FALSE(qvcap::match_capture_window(100, {u"Other", u"", u"", u"UnityWndClass"}));
    EXPECT_FALSE(qvcap::match_capture_window(100, {u"Demo", u"", u"", u"unitywndclass"}));
    EXPECT_TRUE(qvplat::fault::armed("processes.open.denied:5000001")) << "the process was opened";
}

TEST_F(GameWindow, FindsTheFirstMatchOrRefusesToGuess) {
    // The second argument says what to do when several windows match: false takes the first in
    // z-order, true refuses. Windows 101 to 103 lie above 100 here and are passed over, so 100 is
    // the one match.
    auto found = qvcap::find_target_window({u"", u"Demo.exe", u"", u""}, false);
    EXPECT_EQ(found.hwnd, 100u);
    EXPECT_EQ(found.pid, kGame);

    // A second instance of the program opens a look-alike window above it.
    Window twin = win(130, kGame2, "Demo", "UnityWndClass");
    ASSERT_EQ(qvplat::sim::add_window(twin), qvplat::Err::ok);
    found = qvcap::find_target_window({u"", u"Demo.exe", u"", u""}, false);
    EXPECT_EQ(found.hwnd, 130u) << "not remembered: the first in z-order";

    // The capture spans both calls, and the text is expected once. The second call is just as
    // ambiguous but stays quiet, although its target also names a class.
    testing::internal::CaptureStdout();
    found = qvcap::find_target_window({u"", u"Demo.exe", u"", u""}, true);
    auto again = qvcap::find_target_window({u"", u"Demo.exe", u"", u"UnityWndClass"}, true);
    std::string out = testing::internal::GetCapturedStdout();
    // A refusal looks the same to the caller as finding nothing: both handle and process id are 0.
    EXPECT_EQ(found.hwnd, 0u);
    EXPECT_EQ(found.pid, 0u);
    EXPECT_EQ(again.hwnd, 0u);
    // The two windows counted are 100 and 130; the owned, tool and hidden look-alikes are not part
    // of the number.
    EXPECT_EQ(out, "2 windows look like the game: not guessing. Pick the game again in Quorvane.\n");

    // With the full path remembered the twin no longer looks alike.
    found = qvcap::find_target_window({u"", u"Demo.exe", u"C:\\Games\\Demo\\Demo.exe", u""}, true);
    EXPECT_EQ(found.hwnd, 100u);
    // With the real window gone, the twin is the one remaining window of a Demo.exe. The
    // remembered path still rules it out, so the result is 0 and not 130.
    ASSERT_EQ(qvplat::sim::close_window(100), qvplat::Err::ok);
    found = qvcap::find_target_window({u"", u"Demo.exe", u"C:\\Games\\Demo\\Demo.exe", u""}, true);
    EXPECT_EQ(found.hwnd, 0u);
}

TEST_F(GameWindow, RemembersTheProgram) {
    WindowTarget t{u"Demo", u"", u"", u""};
    bool remembered = false, unreadable = false;
    testing::internal::CaptureStdout();
    // The call fills path, program name and class from the window and leaves the title as it was,
    // so the target can later be found by program even if the title changes.
    qvcap::remember_target_program(100, t, remembered, unreadable);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_TRUE(remembered);
    EXPECT_FALSE(unreadable);
    EXPECT_EQ(t.path, u"C:\\Games\\Demo\\Demo.exe");
    EXPECT_EQ(t.exe, u"Demo.exe");
    EXPECT_EQ(t.cls, u"UnityWndClass");
    EXPECT_EQ(t.title, u"Demo");

    WindowTarget locked{u"Locked", u"", u"", u""};
    // Cleared so that the true expected below can come only from the second call.
    remembered = false;
    testing::internal::CaptureStdout();
    qvcap::remember_target_program(110, locked, remembered, unreadable);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "can't read the game's program path (anti-cheat?): if it closes, pick it again in Quorvane\n");
    // Remembering counts as done even without a path, because the class was stored. The program
    // name has to stay empty: a target that names a program is refused when the path can't be
    // read, and window 110 could then not be found again.
    EXPECT_TRUE(remembered);
    EXPECT_TRUE(unreadable);
    EXPECT_EQ(locked.path, u"");
    EXPECT_EQ(locked.exe, u"");
    EXPECT_EQ(locked.cls, u"LockedClass");
    // With no program to compare, the title (and class) still find it.
    EXPECT_EQ(qvcap::find_target_window(locked, true).hwnd, 110u);
}

TEST_F(GameWindow, GameInFrontByEngineClass) {
    EXPECT_TRUE(qvcap::game_window_in_front());
    // Window 120 has "Demo" in its title but the class Notepad, so the title has no say in this
    // check.
    ASSERT_EQ(qvplat::sim::set_foreground(120), qvplat::Err::ok);
    EXPECT_FALSE(qvcap::game_window_in_front());
    // The process is notes.exe, so it is the class that makes this window count as a game. Unlike
    // match_capture_window, this check accepts a class in another case.
    Window lower = win(140, kOther, "Engine", "unrealwindow");
    ASSERT_EQ(qvplat::sim::add_window(lower), qvplat::Err::ok);
    ASSERT_EQ(qvplat::sim::set_foreground(140), qvplat::Err::ok);
    EXPECT_TRUE(qvcap::game_window_in_front()) << "classes compare without case";
    // An owned window in front counts by its own class only.
    Window popup = win(150, kGame, "Popup", "#32770");
    popup.owner = 100;
    ASSERT_EQ(qvplat::sim::add_window(popup), qvplat::Err::ok);
    ASSERT_EQ(qvplat::sim::set_foreground(150), qvplat::Err::ok);
    EXPECT_FALSE(qvcap::game_window_in_front());
    // Handle 0 stands for a desktop with no window in front, which must give false.
    ASSERT_EQ(qvplat::sim::set_foreground(0), qvplat::Err::ok);
    EXPECT_FALSE(qvcap::game_window_in_front());
}

}  // namespace
