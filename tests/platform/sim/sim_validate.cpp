// Bad machine files get a clear error naming the member: from the tool, from
// a process starting on one, and from a running process, which keeps the last
// good machine. Run-time changes that span sections are seen whole.
#include "platform/sim/validate.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

#include "platform/system/desktop.h"
#include "platform/process/process.h"
#include "platform/system/registry.h"
#include "platform/sim/control.h"
#include "platform/sim/machine.h"
#include "tests/support/pipe_text.h"

namespace {

namespace fs = std::filesystem;
using qvplat::Err;
using qvplat::sim::Json;

struct ToolRun {
    std::uint32_t code = 0;
    std::string err;
};

// Runs argv as a child with QUORVANE_SIM set to the given folder, so the tool and the test work on
// the same machine. Standard output is dropped; standard error and the exit code come back for the
// caller to check.
ToolRun run(std::vector<std::string> argv, const fs::path& sim) {
    qvplat::SpawnOptions opt;
    opt.argv = std::move(argv);
    opt.env_changes["QUORVANE_SIM"] = sim.string();
    opt.out = qvplat::Stdio::null();
    opt.err = qvplat::Stdio::pipe();
    qvplat::Spawned child;
    ToolRun r;
    // A spawn that fails returns this code with an empty err. As it is not 0, it can't pass for a
    // run that succeeded.
    r.code = 999;
    if (qvplat::spawn(opt, child) != Err::ok) return r;
    // Drain the pipe before waiting: a child whose messages fill the pipe blocks in its write and
    // can't exit until they are read, so waiting first could use up the whole 30 seconds.
    r.err = qvtest::read_all(child.err);
    EXPECT_TRUE(child.process.wait(30000));
    r.code = child.process.exit_code();
    return r;
}

std::string tool() { return std::string(QV_BIN_DIR) + "/quorvane-sim"; }

// A machine with something in every area.
Json good_machine() {
    qvplat::sim::Machine m = qvplat::sim::basic_machine();
    // The bad-member rows index element 0 of the lists filled here, so each needs at least one
    // entry.
    m.processes = {{5000001, 4, "C:\\Games\\Demo\\Demo.exe", "", 1, false}};
    qvplat::sim::Window w;
    w.hwnd = 100;
    // The owner must be the process listed above, or the window would belong to a pid the machine
    // doesn't have.
    w.pid = 5000001;
    w.rect = {0, 0, 1280, 720};
    m.windows = {w};
    m.services = {{"vgc", qvplat::ServiceState::running, false, false}};
    m.registry = {{"HKCU\\Software\\Quorvane", "LinkV4", qvplat::reg_dword(1)}};
    return qvplat::sim::to_json(m);
}

// Replaces the whole file. The stream closes on return, so the text is in place before the
// caller's next read. It makes no folders: the parent of p must already exist.
void write_file(const fs::path& p, const std::string& text) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << text;
}

// An empty answer means the machine is valid. The fixture has to pass here because the rows of
// BadMembersAreNamed start from it: an error there then comes from the one spoiled member.
TEST(SimValidate, GoodMachinesPass) {
    EXPECT_EQ(qvplat::sim::validate_machine(qvplat::sim::default_machine()), "");
    EXPECT_EQ(qvplat::sim::validate_machine(good_machine()), "");
    std::ifstream demo(std::string(QV_SOURCE_DIR) + "/platform/sim/demo/machine.json");
    EXPECT_EQ(qvplat::sim::validate_machine(Json::parse(demo)), "");
}

TEST(SimValidate, BadMembersAreNamed) {
    struct Row {
        const char* what;
        std::function<void(Json&)> spoil;
        std::string error;  // what validate_machine answers starts with this
    };
    // Several rows sit just past a limit. 4294967296 is one more than 32 bits hold, so cutting it
    // down would give 0. The too-wide rectangle runs from -2147483648 to 2147483647: both sides
    // fit, but the width is 4294967295, too large for a signed 32-bit number. The lowest value is
    // written as a subtraction because 2147483648 alone doesn't fit an int.
    const std::vector<Row> rows{
        {"unknown top-level member", [](Json& d) { d["later_member"] = 1; }, "later_member: not a member"},
        {"misspelt window member", [](Json& d) { d["windows"][0]["titel"] = "x"; }, "windows[0].titel: "},
        {"service state in capitals", [](Json& d) { d["services"]["list"][0]["state"] = "RUNNING"; },
         "services.list[0].state: \"RUNNING\" is none of"},
        {"negative pid", [](Json& d) { d["processes"][0]["pid"] = -4; }, "processes[0].pid: out of range"},
        {"pid over 32 bits", [](Json& d) { d["windows"][0]["pid"] = 4294967296ULL; }, "windows[0].pid: out of range"},
        {"zero pid", [](Json& d) { d["processes"][0]["pid"] = 0; }, "processes[0].pid: must not be 0"},
        {"dword that wraps", [](Json& d) { d["registry"]["HKCU\\Software\\Quorvane"]["LinkV4"] = {{"dword", 4294967296ULL}}; },
         "registry[\"HKCU\\Software\\Quorvane\"][\"LinkV4\"].dword: out of range"},
        {"negative dword", [](Json& d) { d["registry"]["HKCU\\Software\\Quorvane"]["LinkV4"] = {{"dword", -1}}; },
         "registry[\"HKCU\\Software\\Quorvane\"][\"LinkV4\"].dword: out of range"},
        {"zero refresh denominator", [](Json& d) { d["adapters"][0]["outputs"][0]["refresh"] = {60, 0}; },
         "adapters[0].outputs[0].refresh[1]: must not be 0"},
        {"rectangle wider than 32 bits",
         [](Json& d) { d["windows"][0]["rect"] = {-2147483647 - 1, 0, 2147483647, 10}; },
         "windows[0].rect: its width or height overflows"},
        {"rectangle side over 32 bits", [](Json& d) { d["windows"][0]["rect"] = {0, 0, 4294967296ULL, 10}; },
         "windows[0].rect[2]: out of range"},
        {"pid as text", [](Json& d) { d["windows"][0]["pid"] = "5000001"; }, "windows[0].pid: not an unsigned"},
        {"content kind typo", [](Json& d) { d["windows"][0]["content"] = {{"kind", "bar"}}; },
         "windows[0].content.kind: \"bar\" is none of"},
        {"endpoint state typo", [](Json& d) { d["audio"]["render"][0]["state"] = "Active"; },
         "audio.render[0].state: \"Active\" is none of"},
    };
    for (const Row& row : rows) {
        Json doc = good_machine();
        // One row spoils audio.render[0]; a document without endpoints borrows the default
        // machine's list so that there is one to spoil.
        if (!doc.contains("audio") || doc["audio"]["render"].empty())
            doc["audio"]["render"] = qvplat::sim::default_machine()["audio"]["render"];
        row.spoil(doc);
        const std::string got = qvplat::sim::validate_machine(doc);
        // Compares only the start, so a row can leave out the rest of the message. A document that
        // is wrongly accepted answers with an empty string and fails here too.
        EXPECT_EQ(got.substr(0, row.error.size()), row.error) << row.what << ": " << got;
    }
}

TEST(SimValidate, InitAndAStartingProcessRefuseABadFile) {
    qvplat::sim::TempMachine tm;
    const fs::path bad = tm.folder() / "bad.json";
    Json doc = good_machine();
    doc["services"]["list"][0]["state"] = "RUNNING";
    write_file(bad, doc.dump());
    ToolRun r = run({tool(), "init", tm.folder().string(), bad.string()}, tm.folder());
    EXPECT_EQ(r.code, 1u);
    EXPECT_NE(r.err.find("services.list[0].state"), std::string::npos) << r.err;

    // Written past the tool, it stops a process that has no machine yet.
    write_file(tm.folder() / "machine.json", doc.dump());
    r = run({tool(), "show"}, tm.folder());
    EXPECT_EQ(r.code, static_cast<std::uint32_t>(qvplat::sim::machine_refused_exit_code));
    // The whole text is compared, newline included, so any further output on standard error fails
    // the test.
    EXPECT_EQ(r.err, "sim: machine refused: services.list[0].state: \"RUNNING\" is none of stopped, start_pending, "
                     "stop_pending, running, continue_pending, pause_pending, paused\n");
}

TEST(SimValidate, ARunningProcessKeepsTheLastGoodMachineAndSaysSoOnce) {
    Json doc = good_machine();
    doc["computer_name"] = "FIRST";
    qvplat::sim::TempMachine tm;
    write_file(tm.folder() / "machine.json", doc.dump());
    // Loads a good machine first, since the rows below need one to fall back on.
    ASSERT_EQ(qvplat::sim::machine()->computer_name, "FIRST");

    struct Row {
        const char* what;
        fs::path file;
        std::string text;
    };
    // The bad file also carries a new name, so taking it in despite the unknown member would show
    // as SECOND.
    Json unknown = doc;
    unknown["computer_name"] = "SECOND";
    unknown["foo"] = 1;
    const std::vector<Row> rows{
        {"machine file with an unknown member", tm.folder() / "machine.json", unknown.dump()},
        {"machine file that does not parse", tm.folder() / "machine.json", "{\"computer_name\":"},
        {"state file that does not parse", tm.folder() / "state" / "desktop.json", "{"},
        {"state file with a bad pid", tm.folder() / "state" / "processes.json",
         R"({"processes":[{"pid":-1}]})"},
    };
    for (const Row& row : rows) {
        write_file(row.file, row.text);
        // The capture spans both reads: the first has to report the bad file and the second has to
        // stay silent, which together gives the single message counted below.
        testing::internal::CaptureStderr();
        auto m = qvplat::sim::machine();
        auto again = qvplat::sim::machine();
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(m->computer_name, "FIRST") << row.what << ": never the built-in machine";
        EXPECT_EQ(m, again);
        EXPECT_EQ(m->windows.size(), 1u) << row.what;
        std::size_t said = 0;
        // Searching on from one past each hit counts repeats; a single find would not tell one
        // message from two.
        for (std::size_t at = err.find("keeping the last good machine"); at != std::string::npos;
             at = err.find("keeping the last good machine", at + 1))
            ++said;
        EXPECT_EQ(said, 1u) << row.what << ": " << err;
        // Mended, the files are read again.
        fs::remove(tm.folder() / "state" / "desktop.json");
        // Removing a file that isn't there is no error, so the same cleanup serves every row.
        // Without it a bad state file would still be there for the next row.
        fs::remove(tm.folder() / "state" / "processes.json");
        write_file(tm.folder() / "machine.json", doc.dump());
        ASSERT_EQ(qvplat::sim::machine()->computer_name, "FIRST");
    }
    // FIRST is also the name of the kept machine, so it takes a new name to show that a good file
    // is accepted again after the refusals.
    doc["computer_name"] = "THIRD";
    write_file(tm.folder() / "machine.json", doc.dump());
    EXPECT_EQ(qvplat::sim::machine()->computer_name, "THIRD");
}

TEST(SimTool, NumbersAreDecimalOrHexAndBadOnesAreSaid) {
    qvplat::sim::TempMachine tm(qvplat::sim::machine_from_json(good_machine()));
    struct Row {
        const char* value;
        std::uint32_t code;
        std::uint32_t dword;  // the value read back when code is 0
    };
    // A leading zero doesn't mean octal: "010" is 10, not 8. 4294967295 is the largest dword and
    // the next number is refused rather than wrapped to 0. A sign, an exponent, a leading space
    // and a bare "0x" are refused as well.
    for (const Row& row : {Row{"010", 0, 10}, Row{"0x10", 0, 16}, Row{"4294967295", 0, 4294967295u},
                           Row{"4294967296", 2, 0}, Row{"-1", 2, 0}, Row{"1e3", 2, 0}, Row{" 7", 2, 0},
                           Row{"0x", 2, 0}}) {
        const ToolRun r = run({tool(), "reg-set", "HKCU\\Software\\Quorvane", "N", "dword", row.value}, tm.folder());
        EXPECT_EQ(r.code, row.code) << row.value;
        if (row.code != 0) {
            EXPECT_NE(r.err.find(std::string("\"") + row.value + "\" is not a number"), std::string::npos) << r.err;
            continue;
        }
        // No accepted row expects 0, so a read that leaves v untouched can't match. The read
        // happens in this process, which shows that the child's write reached the shared machine.
        std::uint32_t v = 0;
        EXPECT_EQ(qvplat::reg_read_dword(qvplat::RegRoot::current_user, "Software\\Quorvane", "N", v), Err::ok);
        EXPECT_EQ(v, row.dword) << row.value;
    }
    const ToolRun pid = run({tool(), "process-end", "abc"}, tm.folder());
    EXPECT_EQ(pid.code, 2u);
    EXPECT_NE(pid.err.find("\"abc\" is not a number"), std::string::npos) << pid.err;
}

TEST(SimTool, ForegroundNeedsAnExistingWindow) {
    qvplat::sim::TempMachine tm(qvplat::sim::machine_from_json(good_machine()));
    const ToolRun r = run({tool(), "foreground", "999"}, tm.folder());
    EXPECT_NE(r.code, 0u);
    EXPECT_FALSE(r.err.empty());
    // The refused request must leave the foreground as it was, with no window in front.
    EXPECT_EQ(qvplat::foreground_window(), 0u);
    EXPECT_EQ(run({tool(), "foreground", "100"}, tm.folder()).code, 0u);
    EXPECT_EQ(qvplat::foreground_window(), 100u);
    // 0 is no window's handle, yet it is accepted: it clears the foreground.
    EXPECT_EQ(run({tool(), "foreground", "0"}, tm.folder()).code, 0u);
    EXPECT_EQ(qvplat::foreground_window(), 0u);
}

// A reader never sees a window or audio session whose process has ended.
TEST(SimMachine, EndingAProcessIsOneStep) {
    qvplat::sim::TempMachine tm(qvplat::sim::machine_from_json(good_machine()));
    std::atomic<bool> stop{false};
    std::atomic<int> orphans{0}, looks{0};
    // Each pass checks windows and sessions against the processes of the same snapshot m. Fetching
    // the machine again for the lookup could count an orphan merely because the process ended
    // between two reads.
    std::thread reader([&] {
        while (!stop.load()) {
            auto m = qvplat::sim::machine();
            for (auto& w : m->windows)
                if (m->process(w.pid) == nullptr) ++orphans;
            for (auto& s : m->sessions)
                if (m->process(s.pid) == nullptr) ++orphans;
            ++looks;
        }
    });
    // The process has to be started before its window is added, or the reader could rightly see an
    // orphan. Nothing removes the window by hand: end_process has to take it away together with
    // the process.
    for (std::uint32_t i = 0; i < 60; ++i) {
        const std::uint32_t pid = 6000000 + i;
        ASSERT_EQ(qvplat::sim::start_process({pid, 4, "C:\\x.exe", "", 1, false}), Err::ok);
        qvplat::sim::Window w;
        w.hwnd = 200 + i;
        w.pid = pid;
        ASSERT_EQ(qvplat::sim::add_window(w), Err::ok);
        ASSERT_EQ(qvplat::sim::end_process(pid), Err::ok);
    }
    // Set the flag before joining, or the reader would loop for good. The counters are final only
    // after the join.
    stop = true;
    reader.join();
    // Without at least one pass by the reader, zero orphans would prove nothing.
    EXPECT_GT(looks.load(), 0);
    EXPECT_EQ(orphans.load(), 0);
}

}  // namespace
