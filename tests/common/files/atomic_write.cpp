/*
 * Checks four ways of replacing a file through a temporary one: the target must hold either its
 * old content or the new content in full. The parameterised tests run each variant through
 * success, injected failures and being killed in mid-write; the others cover what differs, such as
 * the temporary names, leftovers and links. For the kill test this program starts itself again,
 * and child_hook turns that copy into an endless writer before any test begins. Injected faults
 * are shared state and have to be cleared after use.
 */
#include "common/files/atomic_write.h"

#include <cstdio>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>

#include "tests/support/temp_dir.h"
#include "platform/fault.h"
#include "platform/process/process.h"

namespace fs = std::filesystem;

namespace {

// The content written in round i: a header naming i and the length, then a
// pattern that depends on both, so any cut or mix of two rounds shows.
std::string round_content(std::uint64_t i) {
    // The length runs from 200000 to 999999 and counts the header. Round 1 gives 200000 + 7919 =
    // 207919.
    std::size_t length = 200000 + static_cast<std::size_t>((i * 7919) % 800000);
    std::string s = "round " + std::to_string(i) + " length " + std::to_string(length) + "\n";
    // The letter at position p is number (i + 31 * p) % 26, so neighbouring letters are 5 apart
    // and the next round shifts each position by one letter.
    s.reserve(length);
    while (s.size() < length) s += static_cast<char>('a' + (i + s.size() * 31) % 26);
    return s;
}

// Takes the round number from the header, builds that round again and compares all of it. The
// length is read just to check the form of the header, as round_content derives its own from i.
bool valid_round(const std::string& s) {
    std::istringstream in(s);
    std::string w1, w2;
    std::uint64_t i = 0;
    std::size_t length = 0;
    if (!(in >> w1 >> i >> w2 >> length) || w1 != "round" || w2 != "length") return false;
    return s == round_content(i);
}

using Writer = bool (*)(const fs::path&, std::string_view);

Writer writer_named(const std::string& name) {
    if (name == "tmp") return qv::atomic_write_tmp;
    if (name == "pid") return qv::atomic_write;
    if (name == "unique") return qv::atomic_write_unique;
    // Reached for "guarded", but also for a misspelt name.
    return qv::atomic_write_guarded;
}

// Child mode: with QV_ATOMIC_TEST_TARGET and QV_ATOMIC_TEST_WRITER set, write
// rounds to the target until killed.
const int child_hook = [] {
    // This initialiser runs before main, so in the child the loop starts instead of the tests and
    // never returns. In a normal run the variables are missing and it ends at once.
    const char* target = std::getenv("QV_ATOMIC_TEST_TARGET");
    const char* writer = std::getenv("QV_ATOMIC_TEST_WRITER");
    if (!target || !writer) return 0;
    Writer w = writer_named(writer);
    for (std::uint64_t i = 1;; ++i) {
        // Code 3 differs from the 9 used for the kill, so the parent can tell a failed write from
        // its own signal.
        if (!w(target, round_content(i))) qvplat::exit_process(3);
        if (i == 1) {
            // The parent times its kill from the first whole write, so a slow
            // start (a loaded machine, sanitizers) still leaves rounds to cut.
            std::fputc('1', stdout);
            std::fflush(stdout);
        }
    }
}();

using qvtest::folder_names;
using qvtest::get;
using qvtest::put;
using qvtest::TempDir;

class AtomicWriteTest : public ::testing::TestWithParam<const char*> {
protected:
    // Runs even when an ASSERT ends the test early, so a fault set there does not reach the next
    // test.
    void TearDown() override { qvplat::fault::clear_all(); }
    Writer write = writer_named(GetParam());
    TempDir dir;
};

}  // namespace

TEST_P(AtomicWriteTest, ReplacesTheTargetAndLeavesNoTemporaryFile) {
    fs::path target = dir.path / "state.json";
    ASSERT_TRUE(write(target, "first"));
    EXPECT_EQ(get(target), "first");
    ASSERT_TRUE(write(target, "second, longer"));
    EXPECT_EQ(get(target), "second, longer");
    ASSERT_TRUE(write(target, ""));
    EXPECT_EQ(get(target), "");
    // The folder listing, not just the target, is compared, so a temporary file under whatever
    // name would show.
    EXPECT_EQ(folder_names(dir.path), std::vector<std::string>{"state.json"});
}

TEST_P(AtomicWriteTest, FailureLeavesTheTargetAndCleansUp) {
    fs::path target = dir.path / "state.json";
    put(target, "old");
    // Each way to fail after the temporary file exists.
    for (const std::string& point : {"files.move.denied:" + target.string(), std::string("files.write.short:*"),
                                    std::string("files.write.fail:*"), std::string("files.flush.fail:*")}) {
        qvplat::fault::set(point);
        EXPECT_FALSE(write(target, "new content")) << point;
        // Cleared before the next point is set, so each failure is met alone.
        qvplat::fault::clear(point);
        EXPECT_EQ(get(target), "old") << point;
        EXPECT_EQ(folder_names(dir.path), std::vector<std::string>{"state.json"}) << point;
    }
    // A read-only target.
    ASSERT_EQ(qvplat::set_read_only(target, true), qvplat::Err::ok);
    // A bare POSIX rename looks at the permissions of the folder and not at the mode of the file
    // it replaces, so this refusal is a rule of its own.
    EXPECT_FALSE(write(target, "new content"));
    EXPECT_EQ(get(target), "old");
    EXPECT_EQ(folder_names(dir.path), std::vector<std::string>{"state.json"});
    // A folder that does not exist.
    EXPECT_FALSE(write(dir.path / "missing" / "x", "data"));
    EXPECT_FALSE(write(fs::path(), "data"));
}

// A writer killed at any moment leaves the target either as it was or whole.
TEST_P(AtomicWriteTest, KilledWriterNeverLeavesAPartialTarget) {
    // All 25 rounds share one target, so each new child also has to cope with a temporary file
    // that a killed one may have left.
    fs::path target = dir.path / "state.json";
    int seen_whole = 0;
    for (int round = 0; round < 25; ++round) {
        qvplat::SpawnOptions so;
        // Starts this same test program again; the two variables below make child_hook take over
        // in it.
        so.argv = {"/proc/self/exe"};
        so.env_changes["QV_ATOMIC_TEST_TARGET"] = target.string();
        so.env_changes["QV_ATOMIC_TEST_WRITER"] = GetParam();
        so.out = qvplat::Stdio::pipe();
        qvplat::Spawned child;
        ASSERT_EQ(qvplat::spawn(so, child), qvplat::Err::ok);
        char first = 0;
        std::size_t got = 0;
        // Blocks until the child reports its first whole write. Zero bytes mean that the pipe
        // closed because the child ended.
        ASSERT_EQ(child.out.read(&first, 1, got), qvplat::Err::ok);
        ASSERT_EQ(got, 1u) << "the writer ended before its first write";
        // The delays lie between 5 and 64 ms. As 37 and 60 share no factor, the 25 rounds get 25
        // different ones: 5, 42, 19 and so on.
        std::this_thread::sleep_for(std::chrono::milliseconds(5 + (round * 37) % 60));
        child.process.terminate(9);
        // The target is read after the child has ended, so it cannot change between the kill and
        // the check.
        ASSERT_TRUE(child.process.wait(10000));
        ASSERT_EQ(child.process.exit_code(), 9u) << "the writer failed on its own";
        if (fs::exists(target)) {
            std::string content = get(target);
            ASSERT_TRUE(valid_round(content)) << "partial or mixed target after round " << round << ", "
                                              << content.size() << " bytes";
            ++seen_whole;
        }
    }
    // Without this the test would pass even if no target had ever been there to check.
    EXPECT_GT(seen_whole, 0);
}

INSTANTIATE_TEST_SUITE_P(Variants, AtomicWriteTest, ::testing::Values("tmp", "pid", "unique", "guarded"));

TEST(AtomicWriteNames, TemporaryNames) {
    TempDir dir;
    fs::path target = dir.path / "t";
    // A leftover temporary file that cannot be replaced shows which name a
    // variant uses: the write fails on it.
    auto blocked_by = [&](const std::string& tmp_name, Writer w) {
        // A folder stands at the name, as it can be neither opened for writing nor unlinked like a
        // file. It is removed again so that the next call starts without it.
        fs::create_directory(dir.path / tmp_name);
        bool ok = w(target, "x");
        fs::remove(dir.path / tmp_name);
        return !ok;
    };
    EXPECT_TRUE(blocked_by("t.tmp", qv::atomic_write_tmp));
    EXPECT_FALSE(blocked_by("t.tmp", qv::atomic_write));
    EXPECT_TRUE(blocked_by("t." + std::to_string(qvplat::current_process_id()) + ".tmp", qv::atomic_write));
    EXPECT_TRUE(blocked_by("t.tmp", qv::atomic_write_guarded));
}

TEST(AtomicWriteUnique, RaisesTheCounterAndGivesUpAfterFour) {
    TempDir dir;
    fs::path target = dir.path / "u";
    auto leftover = [&](int n) {
        // The name carries the three numbers passed below, 77, 5 and 123456, followed by the
        // counter that rises when a name is taken.
        fs::path p = dir.path / ("u.77.5.123456." + std::to_string(n) + ".tmp");
        put(p, "leftover");
        return p;
    };
    // The counters 0 to 2 are taken, so the write succeeds on its fourth and last try, with 3.
    for (int n = 0; n < 3; ++n) leftover(n);
    ASSERT_TRUE(qv::detail::atomic_write_unique(target, std::string_view("one\0two", 7), 77, 5, 123456));
    EXPECT_EQ(get(target), "one");  // up to the first zero byte
    for (int n = 0; n < 3; ++n) EXPECT_EQ(get(leftover(n)), "leftover");

    // Now all four names are taken, and the write gives up without touching the target or the file
    // in its way.
    fs::path fourth = leftover(3);
    EXPECT_FALSE(qv::detail::atomic_write_unique(target, "two", 77, 5, 123456));
    EXPECT_EQ(get(target), "one");
    EXPECT_EQ(get(fourth), "leftover");
    // Another error than "exists" ends at once.
    EXPECT_FALSE(qv::detail::atomic_write_unique(dir.path / "missing" / "u", "x", 77, 5, 1));
}

// Temporary files of killed writers do not pile up: the next write of the
// same target removes those whose process is gone.
TEST(AtomicWriteLeftovers, TheNextWriteRemovesThoseOfEndedWriters) {
    TempDir dir;
    qvplat::SpawnOptions so;
    so.argv = {"/bin/true"};
    qvplat::Spawned ended;
    ASSERT_EQ(qvplat::spawn(so, ended), qvplat::Err::ok);
    // Waiting for the end matters: the process id has to belong to no running process when the
    // writers look at it.
    ASSERT_TRUE(ended.process.wait(10000));
    const std::string gone = std::to_string(ended.process.pid());
    // The parent of this test serves as a process that is alive but is not this one.
    const std::string running = std::to_string(::getppid());
    const std::string own = std::to_string(qvplat::current_process_id());
    struct Case {
        std::string name;
        bool kept;
    };
    // A file goes when its name is the target, the id of an ended process and the suffix, with or
    // without the three further numbers. Another target, a missing id or one with a letter in
    // front keeps it.
    const std::vector<Case> cases = {
        {"t." + gone + ".tmp", false},
        {"t." + gone + ".4.1234.0.tmp", false},
        {"t." + running + ".tmp", true},
        {"t." + own + ".9.1234.0.tmp", true},  // another thread of this process may be writing it
        {"other." + gone + ".tmp", true},
        {"t.tmp", true},
        {"t.x" + gone + ".tmp", true},
    };
    // Both writers clear both name forms, whichever of them left the file. The files are laid out
    // anew for each, as the first writer has removed some.
    for (const auto& writer : {qv::atomic_write, qv::atomic_write_unique}) {
        for (const Case& c : cases) put(dir.path / c.name, "leftover");
        ASSERT_TRUE(writer(dir.path / "t", "new"));
        EXPECT_EQ(get(dir.path / "t"), "new");
        for (const Case& c : cases) EXPECT_EQ(fs::exists(dir.path / c.name), c.kept) << c.name;
    }
}

TEST(AtomicWriteGuarded, RefusesLinkedTargetsAndTemporaryFiles) {
    TempDir dir;
    fs::path target = dir.path / "g", elsewhere = dir.path / "elsewhere";
    put(elsewhere, "outside");

    fs::create_symlink(elsewhere, target);
    // The link is refused, not replaced: it stays, the file it points to is unchanged and no
    // temporary file is left behind.
    EXPECT_FALSE(qv::atomic_write_guarded(target, "new"));
    EXPECT_TRUE(fs::is_symlink(target));
    EXPECT_EQ(get(elsewhere), "outside");
    EXPECT_FALSE(fs::exists(dir.path / "g.tmp"));
    fs::remove(target);

    fs::create_symlink(elsewhere, dir.path / "g.tmp");
    // Here the guarded variant differs from the tmp and pid ones, which remove a link at the
    // temporary name and go on.
    EXPECT_FALSE(qv::atomic_write_guarded(target, "new"));
    EXPECT_TRUE(fs::is_symlink(dir.path / "g.tmp"));
    EXPECT_EQ(get(elsewhere), "outside");
    EXPECT_FALSE(fs::exists(target));
    fs::remove(dir.path / "g.tmp");

    // A plain leftover temporary file is cleared away.
    put(dir.path / "g.tmp", "stale");
    ASSERT_TRUE(qv::atomic_write_guarded(target, "new"));
    EXPECT_EQ(get(target), "new");
    EXPECT_FALSE(fs::exists(dir.path / "g.tmp"));
}

// A link planted at the temporary name is removed, never written through:
// nothing outside the folder changes and the target becomes a plain file.
TEST(AtomicWriteTemporary, LinkAtTheTemporaryNameIsNotFollowed) {
    struct Case {
        const char* name;
        Writer write;
        std::string tmp_suffix;
        bool outside_exists;
    };
    const std::string pid_tmp = "." + std::to_string(qvplat::current_process_id()) + ".tmp";
    const Case cases[] = {
        {"tmp, link to a file", qv::atomic_write_tmp, ".tmp", true},
        {"tmp, link to nothing", qv::atomic_write_tmp, ".tmp", false},
        {"pid, link to a file", qv::atomic_write, pid_tmp, true},
        {"pid, link to nothing", qv::atomic_write, pid_tmp, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        // A second folder holds the file the link points to, so a write through the link would
        // land outside the folder of the target.
        TempDir away;
        const fs::path target = dir.path / "state.json", outside = away.path / "victim";
        put(target, "old");
        if (c.outside_exists) put(outside, "outside");
        // When outside does not exist, opening the link to create a file would make one there, so
        // the case also checks that none appears.
        fs::create_symlink(outside, dir.path / ("state.json" + c.tmp_suffix));
        ASSERT_TRUE(c.write(target, "new"));
        EXPECT_FALSE(fs::is_symlink(target));
        EXPECT_EQ(get(target), "new");
        // symlink_status looks at the link itself. A plain exists follows it and would report a
        // link to nothing as absent.
        EXPECT_FALSE(fs::exists(fs::symlink_status(dir.path / ("state.json" + c.tmp_suffix))));
        if (c.outside_exists) EXPECT_EQ(get(outside), "outside");
        else EXPECT_FALSE(fs::exists(fs::symlink_status(outside)));
    }
}

TEST(WriteAll, ReportsAShortWrite) {
    TempDir dir;
    fs::path p = dir.path / "w";
    qvplat::File f;
    ASSERT_EQ(qvplat::open_file(p, {qvplat::file_access::write, qvplat::file_share::none,
                                    qvplat::Disposition::create_new, 0},
                                f),
              qvplat::Err::ok);
    EXPECT_TRUE(qv::write_all(f, "abc"));
    // The fault names this one file and is set for a single use. The write before it shows that
    // the file itself accepts data.
    qvplat::fault::set("files.write.short:" + p.string(), 1);
    EXPECT_FALSE(qv::write_all(f, "defg"));
    qvplat::fault::clear_all();
}
