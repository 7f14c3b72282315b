/*
 * Builds the sender's command line from the prefs, the request body, the capture choice and the
 * tray's state, and compares it whole, so the order of options is checked too. A second group
 * splits such lines back into arguments by the Windows rules, which ties the quoting done by the
 * builder to what the sender will parse. The rest covers the choice of card monitor and the search
 * for the newest crash dump, whose time can end up in the line.
 */
#include "tray/supervise/sender_command_line.h"

#include <gtest/gtest.h>

#include "common/text/command_line_split.h"
#include "common/text/text.h"
#include "platform/files/files.h"
#include "tests/support/temp_dir.h"

namespace {

using qv::SetupPrefs;

const std::u16string program = u"C:\\Program Files\\Quorvane\\Quorvane.exe";
const std::string P = "\"C:\\Program Files\\Quorvane\\Quorvane.exe\"";

// One set of inputs with defaults; a test changes what it needs and calls build. The reset
// callback captures this, so a copied Line would count its resets on the original.
struct Line {
    SetupPrefs prefs;
    qv::SenderLineState state;
    std::string body = "{}";
    bool synthetic = false, card = false, display = false;
    int monitor = 0;
    std::u16string exe, cls, hwnd;
    int resets = 0;

    Line() {
        state.program = program;
        state.stop_gen = 13412345678901;
        state.exclude_session = "0123456789abcdef";
        state.exclude_watch_reset = [this] { ++resets; };
    }
    std::string build() {
        return qv::to_utf8(qv::sender_command_line(body, prefs, synthetic, card, display, monitor, exe, cls, hwnd,
                                                   "fedcba9876543210", state));
    }
};

// Expected end of each line unless a test turns the stop generation off.
const std::string tail = " --stop-gen 13412345678901 --status-inst fedcba9876543210";

TEST(SenderCommandLine, TheTwoWholeLines) {
    Line synth;
    synth.synthetic = true;
    // Mic, quality and sound apps are set only to show that a synthetic line ignores them: it
    // keeps its own 1280 by 720 at 30.
    synth.prefs.mic = std::string(64, 'b');
    synth.prefs.quality = "720p60";
    synth.state.send_sound_apps = "game.exe";
    EXPECT_EQ(synth.build(), P + " --to-rx --quiet --synthetic --w 1280 --h 720 --fps 30 --kbps 3000" + tail);

    Line card;
    card.card = card.display = true;
    card.prefs.card_monitor = 2;
    // The quality leaves no trace in the card line, which has no size or rate options.
    card.prefs.quality = "720p30";
    EXPECT_EQ(card.build(), P + " --to-rx --quiet --card --card-monitor 2 --exclude-watch --exclude-session "
                                "0123456789abcdef" + tail);
}

TEST(SenderCommandLine, WindowCapture) {
    Line l;
    l.exe = u"My Game.exe";
    l.cls = u"UnrealWindow";
    l.hwnd = u"1234";
    l.prefs.quality = "1080p30";
    // The camera is set but doesn't appear in the window line, while the mic does.
    l.prefs.camera = std::string(64, 'c');
    l.prefs.mic = std::string(64, 'b');
    l.state.send_sound_apps = "game.exe|chat.exe";
    // A negative generation leaves out --stop-gen altogether, so this line ends with the status
    // instance alone.
    l.state.stop_gen = -1;
    EXPECT_EQ(l.build(), P + " --to-rx --quiet --exe \"My Game.exe\" --window-class \"UnrealWindow\" --hwnd 1234"
                             " --w 1920 --h 1080 --fps 30 --apps \"game.exe|chat.exe\" --mic " +
                             std::string(64, 'b') + " --status-inst fedcba9876543210");
    Line bare;
    bare.exe = u"game.exe";
    bare.state.send_sound_desktop = true;
    // Desktop sound wins over the app list, which is then dropped.
    bare.state.send_sound_apps = "ignored.exe";
    EXPECT_EQ(bare.build(), P + " --to-rx --quiet --exe \"game.exe\" --audio desktop" + tail);
}

TEST(SenderCommandLine, DisplayWithRolesAndKeepOff) {
    Line l;
    l.display = true;
    l.monitor = 3;
    l.body = R"({"whole":1})";
    // The position in the list names the role: the first is game and the third is music. The empty
    // entry and the one that isn't a valid id are skipped without shifting the others.
    l.prefs.audio_roles = {"{0.0.1}", "", "{AB}", "bad id"};
    l.state.newest_crash = 133000000000000000;
    EXPECT_EQ(l.build(), P + " --to-rx --quiet --display --monitor 3 --previous-sender-crash 133000000000000000"
                             " --show-whole-screen --audio-roles \"game={0.0.1};music={AB}\"" + tail);
    // This line carries no --exclude-watch, and the watch is reset exactly once. The line further
    // down that does carry it must leave the watch alone.
    EXPECT_EQ(l.resets, 1);

    Line overlong;
    overlong.display = true;
    // An id of 201 characters is refused, and with no role left the whole --audio-roles option
    // goes too.
    overlong.prefs.audio_roles[1] = std::string(201, 'a');
    EXPECT_EQ(overlong.build(), P + " --to-rx --quiet --display --monitor 0" + tail);
    EXPECT_EQ(overlong.resets, 1);

    Line keep;
    keep.display = true;
    // The saved preference gives --show-whole-screen just as the body's whole field did above.
    keep.prefs.whole_screen = true;
    keep.prefs.audio_exclude_exe = "spotify.exe";
    keep.prefs.audio_exclude_mode = "track";
    keep.state.exclude_session = "0123456789ABCDEF";  // not lower-case hex: left out
    // The resolver's result becomes --exclude-pid, next to the name from the prefs. The track mode
    // adds --exclude-as-track.
    keep.state.resolve_sound_routing = [](const SetupPrefs&) { return 1234u; };
    EXPECT_EQ(keep.build(), P + " --to-rx --quiet --display --monitor 0 --show-whole-screen --exclude-watch"
                                " --exclude-pid 1234 --exclude-name \"spotify.exe\" --exclude-as-track" + tail);
    EXPECT_EQ(keep.resets, 0);
}

TEST(SenderCommandLine, CardMonitorOption) {
    struct Case {
        int card_monitor, monitor;
        std::u16string want;
    } cases[] = {
        {-1, 3, u" --card-monitor 3"}, {0, 5, u""}, {8, 1, u" --card-monitor 8"}, {9, 2, u" --card-monitor 2"}, {-1, 0, u""},
    };
    // Values of -1 and 9 fall back to the general monitor, 8 is used as it is, and 0 gives no
    // option even though the monitor is 5. A fallback to monitor 0 gives none either.
    for (const auto& c : cases) {
        SetupPrefs p;
        p.card_monitor = c.card_monitor;
        p.monitor = c.monitor;
        EXPECT_EQ(qv::card_monitor_option(p), c.want) << c.card_monitor << " " << c.monitor;
    }
}

TEST(SenderCommandLine, SplitsIntoTheArgumentsTheSenderParses) {
    // Round trip: names with blanks must come back as single arguments without their quotes.
    Line l;
    l.exe = u"My Game.exe";
    l.cls = u"Class Name";
    const auto args = qv::split_command_line_utf8(l.build());
    const std::vector<std::string> want = {"C:\\Program Files\\Quorvane\\Quorvane.exe", "--to-rx", "--quiet", "--exe",
                                           "My Game.exe", "--window-class", "Class Name", "--stop-gen",
                                           "13412345678901", "--status-inst", "fedcba9876543210"};
    EXPECT_EQ(args, want);
}

TEST(SenderCommandLine, NewestUncleanCrash) {
    qvtest::TempDir dir;
    EXPECT_EQ(qv::newest_sender_crash(dir.path), 0);
    // Gives a file a chosen write time, since the search compares those times and not the dates in
    // the names. A failed ASSERT leaves only this lambda, not the test.
    auto stamp = [&](const char* name, std::uint64_t t) {
        qvtest::put(dir.path / name, "x");
        qvplat::File f;
        ASSERT_EQ(qvplat::open_file(dir.path / name, {qvplat::file_access::attributes, qvplat::file_share::all,
                                                      qvplat::Disposition::open_existing, 0},
                                    f),
                  qvplat::Err::ok);
        ASSERT_EQ(f.set_write_time(t), qvplat::Err::ok);
    };
    stamp("crash-sender-20261217-120000.dmp", 133000000000000000);
    stamp("crash-qv_sender.exe-1.dmp", 133000000010000000);
    // The tray's dump is the newest of all but must not count as a sender crash.
    stamp("crash-tray-20261217-120000.dmp", 134000000000000000);
    EXPECT_EQ(qv::newest_sender_crash(dir.path), 133000000010000000);
    stamp("clean-exit-sender", 133000000005000000);
    EXPECT_EQ(qv::newest_sender_crash(dir.path), 133000000010000000);
    // A clean exit as late as the newest crash cancels it. The earlier marker was older than the
    // crash and changed nothing.
    stamp("clean-exit-sender", 133000000010000000);
    EXPECT_EQ(qv::newest_sender_crash(dir.path), 0);
}

TEST(SplitCommandLine, WindowsRules) {
    // Backslashes are special only before a quote: a pair in plain text stays a pair, while three
    // before a quote give one backslash and a literal quote. An empty pair of quotes is an
    // argument of its own, but trailing blanks add none.
    struct Case {
        std::u16string line;
        std::vector<std::u16string> args;
    } cases[] = {
        {u"", {}},
        {u"prog", {u"prog"}},
        {u"\"C:\\a b\\p.exe\" x", {u"C:\\a b\\p.exe", u"x"}},
        {u"C:\\a\\p.exe\\ \"x y\"", {u"C:\\a\\p.exe\\", u"x y"}},
        {u"\"a\\\"b c", {u"a\\", u"b", u"c"}},  // no escapes in the program name
        {u" x y", {u"", u"x", u"y"}},             // a leading blank: empty program
        {u"p a\\\\b \"c\\\\\" d", {u"p", u"a\\\\b", u"c\\", u"d"}},
        {u"p a\\\"b", {u"p", u"a\"b"}},
        {u"p a\\\\\\\"b", {u"p", u"a\\\"b"}},
        {u"p \"a\"\"b\" c", {u"p", u"a\"b c"}},    // "" in quotes: a quote, and the part ends
        {u"p \"a\"\"\"b\" c", {u"p", u"a\"b", u"c"}},
        {u"p \"\" \"\"\"\"", {u"p", u"", u"\""}},
        {u"p\t\ta\t", {u"p", u"a"}},
    };
    for (const auto& c : cases) EXPECT_EQ(qv::split_command_line(c.line), c.args) << qv::to_utf8(c.line);
}

}  // namespace
