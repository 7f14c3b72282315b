// The stop channels and the exit lease, with an injected tick clock.
#include <gtest/gtest.h>

#include <vector>

#include "platform/process/kernel_objects.h"
#include "sender/loop/stop_signals.h"
#include "tests/support/env_guard.h"
#include "tests/support/lock_holder.h"
#include "tests/support/temp_dir.h"

namespace {

// Runs the stop channels and the exit lease against files in a temporary directory and a clock
// that moves when a test moves it. A sleep is recorded and added to now, so waits can be counted
// without real time passing. The clock's functions hold a pointer to the fixture, which therefore
// has to outlive the channels built from it and stay where it is. A test writes or removes a stop
// file, asks the channels, and checks the answer along with the shared sender state.
struct Fixture {
    qvtest::TempDir dir{"qv-stop"};
    qvsend::SenderState state;
    std::uint64_t now = 100000;
    std::vector<int> sleeps;
    qvsend::StopClock clock() {
        return {[this] { return now; }, [this](int ms) { sleeps.push_back(ms); now += static_cast<std::uint64_t>(ms); }};
    }
    qvsend::StopChannels channels(const std::string& inst, std::int64_t gen) {
        return qvsend::StopChannels(state, dir.path, inst, gen, clock());
    }
    void gen_file(const std::string& text) { qvtest::put(dir.path / "sender-stop-gen.txt", text); }
    void no_gen_file() { std::filesystem::remove(dir.path / "sender-stop-gen.txt"); }
};

TEST(StopSignals, RequestFileNamesThisInstance) {
    struct Row {
        std::string inst;
        std::optional<std::string> file;
        bool stop;
    };
    // White space after the id is ignored but a leading space is not. An empty instance id matches
    // nothing, not even an empty file.
    const std::vector<Row> rows = {
        {"abcdef12", "abcdef12\r\n", true},
        {"abcdef12", "abcdef12 \n\r ", true},
        {"abcdef12", "abcdef13", false},
        {"abcdef12", " abcdef12", false},
        {"", "", false},
        {"", std::nullopt, false},
    };
    for (const Row& r : rows) {
        Fixture f;
        if (r.file) qvtest::put(f.dir.path / "sender-stop-request.txt", *r.file);
        auto c = f.channels(r.inst, -1);
        EXPECT_EQ(c.stop_request_poll(true), r.stop) << r.file.value_or("(none)");
    }
}

TEST(StopSignals, PollsTheFilesAtMostOncePerSecond) {
    Fixture f;
    auto c = f.channels("abcdef12", -1);
    EXPECT_FALSE(c.stop_request_poll(false));
    qvtest::put(f.dir.path / "sender-stop-request.txt", "abcdef12");
    // The first poll was at 100000, so the next unforced read is due at 101000, one millisecond
    // after this.
    f.now += 999;
    EXPECT_FALSE(c.stop_request_poll(false));  // not read yet
    EXPECT_TRUE(c.stop_request_poll(true));    // forced reads at once
    f.now += 1000;
    EXPECT_TRUE(c.stop_request_poll(false));
}

TEST(StopSignals, GenerationSequences) {
    struct Step {
        std::optional<std::string> file;  // nullopt: the file is missing
        bool stop;
    };
    struct Seq {
        const char* what;
        std::int64_t start;
        std::vector<Step> steps;
    };
    // A higher number stops at once. A read that is malformed, empty, too long, missing or lower
    // than the start is forgiven once, and the second in a row stops, even if the two fail
    // differently. A good read in between starts the count again, so the third sequence does not
    // stop. With start 0 a missing file is no failure, however often it is seen.
    const std::vector<Seq> seqs = {
        {"same generation", 500, {{"500\n", false}, {"00500", false}}},
        {"newer generation", 500, {{"501", true}}},
        {"bad read then good read", 500, {{"12a", false}, {"500", false}, {"", false}, {"500", false}}},
        {"two bad reads", 500, {{"12a", false}, {"", true}}},
        {"rolled back twice", 500, {{"499", false}, {"499", true}}},
        {"overlong", 500, {{std::string(41, '5'), false}, {std::string(40, ' ') + "500", true}}},
        {"missing with start 0", 0, {{std::nullopt, false}, {std::nullopt, false}, {std::nullopt, false}}},
        {"missing with start above 0", 7, {{std::nullopt, false}, {std::nullopt, true}}},
    };
    for (const Seq& s : seqs) {
        SCOPED_TRACE(s.what);
        Fixture f;
        auto c = f.channels("", s.start);
        for (const Step& st : s.steps) {
            if (st.file) f.gen_file(*st.file);
            else f.no_gen_file();
            EXPECT_EQ(c.stop_gen_changed(false), st.stop) << st.file.value_or("(missing)");
        }
        // Without retry there is one read per call and no wait; the second read comes with the
        // next call.
        EXPECT_TRUE(f.sleeps.empty());
    }
}

TEST(StopSignals, RetryReadsAgainAfter150Ms) {
    Fixture f;
    auto c = f.channels("", 9);
    f.no_gen_file();
    EXPECT_TRUE(c.stop_gen_changed(true));  // two missing reads in one call
    EXPECT_EQ(f.sleeps, std::vector<int>{150});
    Fixture g;
    auto d = g.channels("", -1);  // no --stop-gen: never read
    EXPECT_FALSE(d.stop_gen_changed(true));
}

TEST(StopSignals, StopCheckSeesTheEventAndKeepsTheRequest) {
    Fixture f;
    qvtest::EnvGuard env;
    env.set("QUORVANE_SIM", (f.dir.path / "sim").string());
    qvplat::KernelHandle mine, theirs;
    ASSERT_EQ(qvplat::create_event(qvsend::stop_event_name, true, false, mine), qvplat::Err::ok);
    auto c = f.channels("", -1);
    EXPECT_FALSE(c.stop_check(&mine));
    // A second handle opened by name stands in for another process, so setting it must show
    // through the first.
    ASSERT_EQ(qvplat::open_event(qvsend::stop_event_name, qvplat::kaccess::all, theirs), qvplat::Err::ok);
    theirs.set();
    EXPECT_TRUE(c.stop_check(&mine));
    EXPECT_TRUE(f.state.stop_requested.load());
    // With the event no longer signalled, a true answer can come from stop_requested alone.
    mine.reset();
    EXPECT_TRUE(c.stop_check(&mine));  // never cleared
    Fixture g;
    g.state.stop.store(true);
    EXPECT_TRUE(g.channels("", -1).stop_check(nullptr));
}

TEST(StopSignals, LeaseHeldByAnotherProcess) {
    Fixture f;
    qvplat::File lease;
    std::string line;
    {
        qvtest::LockHolder other(f.dir.path, "sender.lock");
        ASSERT_TRUE(other.held());
        // The sleep function is taken from a temporary clock, which is fine because it refers to
        // the fixture and not to that clock.
        EXPECT_FALSE(qvsend::take_exit_lease(f.state, f.dir.path, lease, line, f.clock().sleep_ms));
        EXPECT_EQ(line, "exit lease: could not take sender.lock (another Quorvane Sender holds it, error 32); not sending\n");
        EXPECT_EQ(f.sleeps.size(), 19u);
        EXPECT_FALSE(f.state.lease_held.load());
    }
    // The holder went out of scope above and released the file, so the same call now succeeds.
    // lease must stay open for the refusal below.
    EXPECT_TRUE(qvsend::take_exit_lease(f.state, f.dir.path, lease, line, f.clock().sleep_ms));
    EXPECT_TRUE(f.state.lease_held.load());
    // Held: a second taker in this process is refused as well.
    qvplat::File again;
    EXPECT_FALSE(qvsend::take_exit_lease(f.state, f.dir.path, again, line, [](int) {}));
}

}  // namespace
