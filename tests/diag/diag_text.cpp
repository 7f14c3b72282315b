// The diagnostics text's sections and fallbacks, GET /api/diag's reply, and
// the crash checks against the clean-exit markers.
#include <gtest/gtest.h>

#include "common/process/crash_marks.h"
#include "diag/diag_sources.h"
#include "diag/diag_text.h"
#include "tests/diag/support/diag_world.h"

namespace {

using namespace qvdiag;
using qvtest::DiagWorld;

// Empties the shared table of sources before and after a test. The first text then shows the
// fallbacks, and no lambda set by one test is still installed in the next.
struct Sources {
    Sources() { diag_sources() = {}; }
    ~Sources() { diag_sources() = {}; }
};

TEST(DiagText, SectionsAndFallbacks) {
    DiagWorld w;
    Sources s;
    std::string t = diag_text();
    // Searching backwards from position 0 can only match at the start, so this is a "starts with"
    // check that leaves the build value open.
    EXPECT_EQ(t.rfind("Quorvane Gaming PC diagnostics\nbuild ", 0), 0u);
    EXPECT_NE(t.find("\nWindows 10.0 build 22631\ncomputer GAMINGPC\nsender running no, start with Windows off, "
                     "sound game only\n\n== status ==\nnull\n\n== sender.log (this run) ==\n(no file)\n\n"
                     "== sender.prev.log (last run) ==\n(no file)\n\n== crash dumps ==\nnone\n"),
              std::string::npos)
        << t;

    diag_sources().send_sound = [] { return SoundChoice{true, "x.exe"}; };
    diag_sources().sender_sending = [] { return true; };
    diag_sources().autostart_on = [] { return true; };
    diag_sources().sender_status = [] { return std::string("{\"state\":\"sending\"}"); };
    // The first line is too long to be kept whole, and no piece of it may show: the cut note is
    // followed directly by the next complete line.
    w.put_data("sender.log", std::string(24001, 'a') + "\nlast line\n");
    w.put_data("crash-tray-1.dmp", "x");
    w.put_data("crash-sender-2.dmp", "x");
    t = diag_text();
    EXPECT_NE(t.find("sender running yes, start with Windows on, sound whole desktop\n\n== status ==\n{\"state\":\"sending\"}"),
              std::string::npos);
    EXPECT_NE(t.find("== sender.log (this run) ==\n(...earlier lines cut...)\nlast line\n"), std::string::npos);
    // The dumps are listed by name, not in the order written, since the tray's was put there
    // first. Taking the text to its end also shows that nothing follows this section.
    EXPECT_EQ(t.substr(t.find("== crash dumps ==")), "== crash dumps ==\ncrash-sender-2.dmp\ncrash-tray-1.dmp\n");

    diag_sources().send_sound = [] { return SoundChoice{false, "a.exe,b.exe"}; };
    EXPECT_NE(diag_text().find(", sound game + a.exe,b.exe\n"), std::string::npos);
}

TEST(DiagText, ApiReplyIsRedactedAndKeepsItsLines) {
    DiagWorld w;
    Sources s;
    w.put_data("sender.log", "peer at 192.168.1.9\n");
    const std::string reply = diag_api_reply();
    EXPECT_EQ(reply.rfind("{\"text\":\"Quorvane Gaming PC diagnostics\\u000abuild ", 0), 0u) << reply;
    EXPECT_NE(reply.find("peer at <lan-ip>"), std::string::npos);
    EXPECT_NE(reply.find("computer <pc>"), std::string::npos);
}

TEST(DiagText, CrashChecks) {
    DiagWorld w;
    const std::uint64_t t0 = 133000000000000000ULL;
    // The files pile up: each row adds one to those already in the folder, and the expected value
    // is for the folder as it then stands.
    struct Step {
        const char* file;  // written with time t0 + offset
        std::uint64_t offset;
        bool crash;  // previous_crash afterwards
    };
    // A dump counts only when it is strictly newer than the marker of its own program. The last
    // one, at 20, is newer than the tray's marker at 10, so it counts although the sender's marker
    // is at 100.
    const Step steps[] = {
        {"clean-exit-tray", 10, false},
        {"crash-tray-a.dmp", 5, false},           // older than the tray's marker
        {"crash-Quorvane.exe-b.dmp", 10, false},  // same time as the marker: clean
        {"clean-exit-sender", 100, false},
        {"crash-qv_tray.exe-c.dmp", 20, true},    // the sender's marker does not clear tray dumps
    };
    for (const Step& s : steps) {
        w.put_data(s.file, "x");
        DiagWorld::set_time(w.data() / s.file, t0 + s.offset);
        EXPECT_EQ(previous_crash(), s.crash) << s.file;
    }
    // The tray dump has to go first, or it would keep previous_crash() true and hide what the
    // sender's dump does.
    std::filesystem::remove(w.data() / "crash-qv_tray.exe-c.dmp");
    w.put_data("crash-sender-d.dmp", "x");
    DiagWorld::set_time(w.data() / "crash-sender-d.dmp", t0 + 50);  // older than the sender's marker
    EXPECT_FALSE(previous_crash());
    w.put_data("clean-exit-sender", "");
    // The time is set after the write, because writing the file gives it the current time. At 40
    // the marker is now older than the dump at 50, so the same dump turns from clean to crash.
    DiagWorld::set_time(w.data() / "clean-exit-sender", t0 + 40);
    EXPECT_TRUE(previous_crash());  // a sender dump newer than the sender's marker
    // The result is the time of the dump itself, not a yes or no.
    EXPECT_EQ(qv::newest_unclean_crash(w.data(), "sender", "crash-sender-*.dmp"), static_cast<std::int64_t>(t0 + 50));
}

}  // namespace
