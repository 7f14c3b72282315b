/*
 * Starts real child processes through qvplat::spawn and checks what the parent sees of them: exit
 * codes, streams, inherited descriptors, environment and priority. Most of these tests go through
 * start(), which hands a mode name and its arguments to child_argv and pipes the child's stdout
 * back, so a test can read the child's text before it waits for the end. The Pipe tests hold both
 * ends in this process, and the CommandLine tests only turn strings into argument lists and back.
 */
#include "platform/process/process.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "platform/fault.h"
#include "tests/platform/child_modes.h"
#include "tests/support/pipe_text.h"

namespace {

using qvtest::child_argv;
using qvtest::read_all;

// Overwrites argv and out in its own copy of the options; all else the caller set, such as err, in
// or priority, is kept. A failed spawn is recorded but still returns, so callers go on with the
// Spawned as it is.
qvplat::Spawned start(std::vector<std::string> args, qvplat::SpawnOptions options = {}) {
    options.argv = child_argv(std::move(args));
    options.out = qvplat::Stdio::pipe();
    qvplat::Spawned s;
    EXPECT_EQ(qvplat::spawn(options, s), qvplat::Err::ok);
    return s;
}

TEST(Process, ExitCodesKeepTheirWindowsMeaning) {
    struct Case {
        std::vector<std::string> args;
        std::uint32_t code;
    };
    // A normal exit status keeps only eight bits: 13 fits, but 0xC0000100 would arrive as 0. The
    // signal rows expect a Windows exception code where one is listed and plain 1 for SIGTERM. In
    // the report row the reported code wins over the 0xC0000409 that SIGABRT alone gives.
    const Case cases[] = {
        {{"exit", "0"}, 0},
        {{"exit", "13"}, 13},
        {{"exit", "0xE06D7363"}, 0xE06D7363u},   // beyond a byte: through the side file
        {{"exit", "0xC0000100"}, 0xC0000100u},   // low byte zero must not read as success
        {{"signal", std::to_string(SIGSEGV)}, 0xC0000005u},
        {{"signal", std::to_string(SIGBUS)}, 0xC0000005u},
        {{"signal", std::to_string(SIGFPE)}, 0xC0000094u},
        {{"signal", std::to_string(SIGILL)}, 0xC000001Du},
        {{"signal", std::to_string(SIGABRT)}, 0xC0000409u},
        {{"signal", std::to_string(SIGTERM)}, 1u},
        {{"report", "0xE06D7363", std::to_string(SIGABRT)}, 0xE06D7363u},  // a crash filter's own code
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args[0] + " " + c.args[1]);
        auto s = start(c.args);
        // Waits without a limit; while a child runs, exit_code() gives still_active instead of a
        // result.
        ASSERT_TRUE(s.process.wait(-1));
        EXPECT_EQ(s.process.exit_code(), c.code);
        EXPECT_FALSE(s.process.running());
    }
}

TEST(Process, ExitStatusThatDisagreesWithAReportedCodeWins) {
    // A child that reported a code but then ended normally with another status
    // is judged by its status.
    auto s = start({"report_exit", "0xC0000005", "7"});
    ASSERT_TRUE(s.process.wait(-1));
    EXPECT_EQ(s.process.exit_code(), 7u);
}

// The error must come from spawn itself, not from a child that starts and then ends with a failure
// code.
TEST(Process, MissingProgramFailsAtSpawn) {
    qvplat::Spawned s;
    qvplat::SpawnOptions o;
    o.argv = {"/nonexistent/quorvane-no-such-program"};
    EXPECT_EQ(qvplat::spawn(o, s), qvplat::Err::file_not_found);
    EXPECT_FALSE(s.process.valid());
    o.argv = {"quorvane-no-such-program-on-path"};
    EXPECT_EQ(qvplat::spawn(o, s), qvplat::Err::file_not_found);
    o.argv = {};
    EXPECT_EQ(qvplat::spawn(o, s), qvplat::Err::invalid_parameter);
}

TEST(Process, SpawnFaultPoint) {
    // The armed fault makes spawn fail although the program exists; after clear_all the same
    // options work, and later tests are not affected.
    qvplat::fault::set("process.spawn", 1);
    qvplat::Spawned s;
    qvplat::SpawnOptions o;
    o.argv = child_argv({"exit", "0"});
    EXPECT_EQ(qvplat::spawn(o, s), qvplat::Err::file_not_found);
    qvplat::fault::clear_all();
    EXPECT_EQ(qvplat::spawn(o, s), qvplat::Err::ok);
}

TEST(Process, TerminateEndsTheChildWithTheGivenCode) {
    auto s = start({"print_sleep", "hi", "60000"});
    // Once it has printed, the child is sleeping.
    char buf[2];
    std::size_t got = 0;
    // Takes both bytes of "hi", so the read_all at the end finds nothing left.
    ASSERT_EQ(s.out.read(buf, 2, got), qvplat::Err::ok);
    EXPECT_TRUE(s.process.running());
    EXPECT_EQ(s.process.exit_code(), qvplat::still_active);
    EXPECT_FALSE(s.process.wait(10));
    const pid_t pid = s.process.pid();
    // 1234 does not fit in an eight-bit exit status (it would become 210), so the full value given
    // here has to be kept.
    EXPECT_TRUE(s.process.terminate(1234));
    ASSERT_TRUE(s.process.wait(-1));
    EXPECT_EQ(s.process.exit_code(), 1234u);
    EXPECT_FALSE(s.process.terminate(5));  // already ended
    EXPECT_EQ(::kill(pid, 0), -1);          // reaped: the pid is gone
    EXPECT_EQ(read_all(s.out), "");         // the end of the stream, nothing more
}

TEST(Process, OnlyStandardStreamsAreInherited) {
    // A descriptor the parent holds without close-on-exec must not reach the child.
    const int leaky = ::dup(0);
    ASSERT_GE(leaky, 3);
    auto s = start({"fds"});
    const std::string fds = read_all(s.out);
    ::close(leaky);
    s.process.wait(-1);
    EXPECT_EQ(fds, "0 1 2 ");
}

TEST(Process, StderrCanFollowStdoutInOrder) {
    qvplat::SpawnOptions o;
    // One shared pipe keeps the order of the writes; two separate pipes could not show that err1
    // came between the out lines.
    o.err = qvplat::Stdio::as_stdout();
    auto s = start({"interleave"}, o);
    EXPECT_EQ(read_all(s.out), "out1\nerr1\nout2\n");
}

TEST(Process, WorkingFolderAndEnvironment) {
    // The system reports a working folder by its real path, so symbolic links in the temporary
    // path are resolved before comparing.
    const auto dir = std::filesystem::canonical(std::filesystem::temp_directory_path());
    qvplat::SpawnOptions o;
    o.working_dir = dir;
    auto s = start({"cwd"}, o);
    EXPECT_EQ(read_all(s.out), dir.string());

    ::setenv("QV_TEST_INHERITED", "parent", 1);
    // A value sets the variable in the child and nullopt removes it there. The later start without
    // options shows that the parent's own variable is untouched.
    qvplat::SpawnOptions e;
    e.env_changes["QV_TEST_ADDED"] = "added";
    e.env_changes["QV_TEST_INHERITED"] = std::nullopt;
    auto added = start({"env", "QV_TEST_ADDED"}, e);
    EXPECT_EQ(read_all(added.out), "added");
    auto removed = start({"env", "QV_TEST_INHERITED"}, e);
    EXPECT_EQ(read_all(removed.out), "<unset>");
    auto kept = start({"env", "QV_TEST_INHERITED"});
    EXPECT_EQ(read_all(kept.out), "parent");

    qvplat::SpawnOptions whole;
    whole.environment = std::vector<std::string>{"ONLY=this"};
    auto only = start({"env", "ONLY"}, whole);
    EXPECT_EQ(read_all(only.out), "this");
    ::unsetenv("QV_TEST_INHERITED");
}

TEST(Process, PipesOnStdinAndStdout) {
    qvplat::SpawnOptions o;
    o.in = qvplat::Stdio::pipe();
    auto s = start({"echo"}, o);
    ASSERT_TRUE(s.in.valid());
    const std::string big(200000, 'z');  // more than a pipe holds: needs a concurrent reader
    std::string echoed;
    // Without this thread the child's output pipe would fill, the child would stop reading, and
    // the write below would block for good.
    std::thread reader([&] { echoed = read_all(s.out); });
    EXPECT_EQ(s.in.write(big), qvplat::Err::ok);
    // Must come before the join: the child sees the end of its input only once this end is closed,
    // and the reader finishes only when the child closes its output.
    s.in.close();
    reader.join();
    EXPECT_EQ(echoed, big);
    s.process.wait(-1);
    EXPECT_EQ(s.process.exit_code(), 0u);
}

TEST(Pipe, WriteWithoutReaderIsBrokenPipeNotASignal) {
    qvplat::Pipe p;
    ASSERT_EQ(qvplat::make_pipe(p), qvplat::Err::ok);
    // With no reader left, a write raises SIGPIPE by default, which would kill the whole test
    // program.
    p.read.close();
    EXPECT_EQ(p.write.write("x"), qvplat::Err::broken_pipe);
}

TEST(Pipe, BytesWaitingAndEndOfStream) {
    qvplat::Pipe p;
    ASSERT_EQ(qvplat::make_pipe(p), qvplat::Err::ok);
    EXPECT_EQ(p.read.bytes_waiting(), 0u);
    EXPECT_FALSE(p.read.wait_readable(0));
    ASSERT_EQ(p.write.write("hello"), qvplat::Err::ok);
    EXPECT_EQ(p.read.bytes_waiting(), 5u);
    EXPECT_TRUE(p.read.wait_readable(0));
    // Bytes already in the pipe stay readable after the writer closes; the close is what lets
    // read_all reach an end.
    p.write.close();
    EXPECT_EQ(read_all(p.read), "hello");
}

TEST(Process, PriorityOfTheChild) {
    qvplat::SpawnOptions o;
    o.priority = qvplat::Priority::below_normal;
    auto s = start({"print_sleep", "", "60000"}, o);
    const auto pid = static_cast<id_t>(s.process.pid());
    errno = 0;
    // below_normal shows up as nice 10, and idle, set by pid on the running child, as 19.
    EXPECT_EQ(::getpriority(PRIO_PROCESS, pid), 10);
    EXPECT_TRUE(qvplat::set_process_priority(s.process.pid(), qvplat::Priority::idle));
    EXPECT_EQ(::getpriority(PRIO_PROCESS, pid), 19);
    // Needed because dropping the owner does not end the child, as the next test shows.
    s.process.terminate(1);
}

TEST(Process, DestroyingTheOwnerLeavesTheChildRunning) {
    pid_t pid = -1;
    {
        auto s = start({"print_sleep", "", "60000"});
        pid = s.process.pid();
    }
    // Signal 0 delivers nothing and only tests that the pid exists.
    EXPECT_EQ(::kill(pid, 0), 0);
    ::kill(pid, SIGKILL);
}

TEST(CommandLine, SplitsByWindowsRules) {
    struct Case {
        const char* line;
        std::vector<std::string> args;
    };
    // Backslashes count only before a quote: each pair gives one backslash, and an odd one left
    // over makes the quote literal. So four backslashes and a quote give two backslashes and open
    // a quoted part, while the two in a\\b stay as they are.
    const Case cases[] = {
        {R"(prog a b)", {"prog", "a", "b"}},
        {R"("C:\Program Files\q.exe" --x "a b")", {R"(C:\Program Files\q.exe)", "--x", "a b"}},
        {R"(prog a\\b a\"b "a\\" "")", {"prog", R"(a\\b)", R"(a"b)", R"(a\)", ""}},
        // "" inside quotes is a literal quote and ends the quoted part.
        {R"(prog "a""b" c)", {"prog", R"(a"b c)"}},
        {R"(prog "a"""b" c)", {"prog", R"(a"b)", "c"}},
        {R"(prog \\\\"x y")", {"prog", R"(\\x y)"}},
        // A leading blank leaves the program empty.
        {"  prog\t\ta  ", {"", "prog", "a"}},
        {"", {}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(qvplat::split_command_line(c.line), c.args) << c.line;
    }
}

TEST(CommandLine, QuotingRoundTrips) {
    // Covers the cases that need escaping. In the last one, two backslashes stand before a literal
    // quote, which the split rules read back from five backslashes and a quote.
    const std::vector<std::string> argv = {
        "/opt/my app/quorvane", "plain", "", "with space", R"(quote"inside)", R"(trail\)", R"(trail space\ )",
        R"(\\server\share\)", "tab\there", R"(a\\"b)",
    };
    EXPECT_EQ(qvplat::split_command_line(qvplat::join_command_line(argv)), argv);
    EXPECT_EQ(qvplat::quote_command_line_arg("simple"), "simple");
    EXPECT_EQ(qvplat::quote_command_line_arg("a b"), "\"a b\"");
}

TEST(ProcessSelf, CpuTimeAndItsFaultPoint) {
    const auto t = qvplat::process_cpu_time_ms();
    ASSERT_TRUE(t.has_value());
    EXPECT_GE(*t, 0.0);
    // With the fault armed the result is empty rather than zero, so a failed reading cannot pass
    // for no CPU time.
    qvplat::fault::set("process.times", 1);
    EXPECT_FALSE(qvplat::process_cpu_time_ms().has_value());
    qvplat::fault::clear_all();
    EXPECT_EQ(qvplat::current_process_id(), static_cast<std::uint32_t>(::getpid()));
}

}  // namespace
