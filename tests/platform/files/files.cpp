/*
 * Tests the qvplat file layer on real files: sharing rules, dispositions, moves, deletes, links,
 * listings, times and forced failures. Most tests use a fixture that owns a temporary folder and
 * clears the fault points afterwards. Two tests need a second process, so they start this same
 * program with a marker variable set; a static initializer sees it, plays the child's part and
 * ends the process before main. Parent and child then talk through pipes, exit codes and the files
 * left behind.
 */
#include "tests/support/temp_dir.h"
#include "platform/files/files.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "platform/system/clock.h"
#include "platform/fault.h"
#include "platform/process/process.h"

namespace fs = std::filesystem;
using qvplat::Disposition;
using qvplat::Err;
using qvplat::File;
using qvplat::OpenOptions;
namespace file_access = qvplat::file_access;
namespace file_share = qvplat::file_share;

namespace {

// Child mode: when started with QV_FILES_TEST_HOLD=<path>, open it without
// sharing, say "held" and wait until stdin closes.
const int child_hook = [] {
    const char* p = std::getenv("QV_FILES_TEST_HOLD");
    if (!p) return 0;
    File f;
    OpenOptions o{file_access::read, file_share::none, Disposition::open_always, 0};
    // Exit code 3 tells the parent that the open itself failed. The file must be held before
    // "held" is printed, because the parent starts its checks as soon as it reads that word.
    if (qvplat::open_file(p, o, f) != Err::ok) qvplat::exit_process(3);
    std::fputs("held\n", stdout);
    // stdout is a pipe here, so stdio buffers it. Without the flush the text would stay in this
    // process while it blocks on stdin, and the parent would wait for it without end.
    std::fflush(stdout);
    char c;
    // Bytes that arrive are ignored; read returns 0 once the parent closes its end of the pipe,
    // and that ends the hold.
    while (::read(0, &c, 1) > 0) {
    }
    qvplat::exit_process(0);
}();

// Child mode: when started with QV_FILES_TEST_EXIT=<folder>, leave open
// files in it and end through exit_process, as a process does when it quits:
// "gone" opened delete-on-close, "kept" opened plainly, and "replaced" opened
// delete-on-close and then replaced by another file under the same name.
const int exit_hook = [] {
    const char* p = std::getenv("QV_FILES_TEST_EXIT");
    if (!p) return 0;
    const fs::path folder = p;
    // Nothing in this hook closes these, so they are still open when exit_process is called.
    static File gone, kept, replaced;
    // create_new turns a leftover file of the same name into a failed open, and so into exit code
    // 3, instead of quietly reusing it.
    OpenOptions o{file_access::read | file_access::write, file_share::all, Disposition::create_new, qvplat::open_flag::delete_on_close};
    OpenOptions plain{file_access::read | file_access::write, file_share::all, Disposition::create_new, 0};
    if (qvplat::open_file(folder / "gone", o, gone) != Err::ok || qvplat::open_file(folder / "kept", plain, kept) != Err::ok ||
        qvplat::open_file(folder / "replaced", o, replaced) != Err::ok)
        qvplat::exit_process(3);
    qvtest::put(folder / "other", "other");
    // The plain rename does not go through qvplat::move_file. Afterwards the name "replaced"
    // belongs to a different file from the one the handle has open, so a cleanup that removed
    // names without checking this would delete the wrong file.
    if (::rename((folder / "other").c_str(), (folder / "replaced").c_str()) != 0) qvplat::exit_process(4);
    qvplat::exit_process(0);
}();

using qvtest::TempDir;

using qvtest::put;

using qvtest::get;

// Access comes before share, and both are plain unsigned masks, so swapped arguments still
// compile. The default disposition creates a missing file; a test that must not create one has to
// pass another.
Err open(const fs::path& p, unsigned acc, unsigned shr, File& f, Disposition d = Disposition::open_always,
         unsigned flags = 0) {
    return qvplat::open_file(p, OpenOptions{acc, shr, d, flags}, f);
}

class PlatformFilesTest : public ::testing::Test {
protected:
    // A point set without a count keeps firing until it is cleared, so a leftover would break
    // later tests. GoogleTest runs this even when an ASSERT ends the test body early, and before
    // dir is destroyed.
    void TearDown() override { qvplat::fault::clear_all(); }
    TempDir dir;
};

}  // namespace

// Two holders in one process, the second opening after the first.
struct ShareCase {
    // Bit masks of file_access and file_share. The check runs both ways: each opener's data access
    // must be covered by what the other shares. A reader sharing read and write admits a writer
    // that shares all; a reader sharing only read does not.
    unsigned first_access, first_share, second_access, second_share;
    bool second_ok;
};

// Takes the parameter through WithParamInterface because PlatformFilesTest already derives from
// ::testing::Test; TestWithParam would bring in that base a second time.
class SharingTest : public PlatformFilesTest, public ::testing::WithParamInterface<ShareCase> {};

// Opens the same file twice by the masks of one table row, compares the second result with
// second_ok, then repeats the second open once nobody holds the file.
TEST_P(SharingTest, SecondOpenFollowsTheSharingRules) {
    const ShareCase& c = GetParam();
    fs::path p = dir.path / "f";
    put(p, "x");
    File a, b;
    ASSERT_EQ(open(p, c.first_access, c.first_share, a), Err::ok);
    Err e = open(p, c.second_access, c.second_share, b);
    if (c.second_ok) {
        EXPECT_EQ(e, Err::ok);
    } else {
        EXPECT_EQ(e, Err::sharing_violation);
        // A refused open must not leave a usable handle behind.
        EXPECT_FALSE(b.valid());
    }
    // Closing the first holder lifts every conflict.
    a.close();
    // In the refused rows b was never opened, so close has to accept an empty File. In the others
    // this drops b's own hold, which could otherwise conflict with the reopening below.
    b.close();
    EXPECT_EQ(open(p, c.second_access, c.second_share, b), Err::ok);
}

INSTANTIATE_TEST_SUITE_P(
    Table, SharingTest,
    ::testing::Values(
        // no sharing excludes everyone who touches data
        ShareCase{file_access::read, file_share::none, file_access::read, file_share::all, false},
        ShareCase{file_access::read, file_share::none, file_access::remove, file_share::all, false},
        // attribute-only opens never conflict
        ShareCase{file_access::read, file_share::none, file_access::attributes, file_share::all, true},
        // readers sharing read get along; a writer needs write sharing
        ShareCase{file_access::read, file_share::read, file_access::read, file_share::read, true},
        ShareCase{file_access::read, file_share::read, file_access::write, file_share::all, false},
        ShareCase{file_access::read, file_share::read | file_share::write, file_access::write, file_share::all, true},
        // the second opener must share what the first already holds
        ShareCase{file_access::write, file_share::all, file_access::read, file_share::read, false},
        ShareCase{file_access::write, file_share::all, file_access::read, file_share::read | file_share::write, true},
        ShareCase{file_access::append, file_share::read | file_share::remove, file_access::read, file_share::read, false},
        // delete access against delete sharing
        ShareCase{file_access::read, file_share::read | file_share::write, file_access::remove, file_share::all, false},
        ShareCase{file_access::read, file_share::all, file_access::remove, file_share::all, true}));

// A missing name: its folder's existence is told apart unless the caller
// asks for one answer; a file that is there is found either way.
TEST_F(PlatformFilesTest, MissingNamesToldApartOrAsOne) {
    qvtest::put(dir.path / "here", "x");
    struct Case {
        fs::path path;
        qvplat::Missing kind;
        Err want;
    };
    // The folder "no" is never created, so "no/none" lacks its parent while "none" lacks only
    // itself. Asked as one, both give file_not_found.
    const Case cases[] = {
        {dir.path / "none", qvplat::Missing::told_apart, Err::file_not_found},
        {dir.path / "no" / "none", qvplat::Missing::told_apart, Err::path_not_found},
        {dir.path / "none", qvplat::Missing::as_one, Err::file_not_found},
        {dir.path / "no" / "none", qvplat::Missing::as_one, Err::file_not_found},
        {dir.path / "here", qvplat::Missing::as_one, Err::ok},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path.string() + (c.kind == qvplat::Missing::as_one ? " as one" : " told apart"));
        qvplat::FileInfo info;
        EXPECT_EQ(qvplat::get_attributes(c.path, info, c.kind), c.want);
        if (c.want == Err::ok) {
            EXPECT_EQ(info.size, 1u);
        }
        File f;
        // get_attributes takes the choice as an enum and open_file as a flag, so the row is
        // translated here and both calls are held to the same expected result.
        const unsigned flags = c.kind == qvplat::Missing::as_one ? qvplat::open_flag::missing_as_one : 0;
        const OpenOptions o{file_access::read, file_share::all, Disposition::open_existing, flags};
        EXPECT_EQ(qvplat::open_file(c.path, o, f), c.want);
        EXPECT_EQ(f.valid(), c.want == Err::ok);
    }
}

// The steps build on each other: first the name is absent, then create_new makes it with "hello",
// and the later opens show which dispositions keep that content and which empty it.
TEST_F(PlatformFilesTest, DispositionsCreateOpenAndTruncate) {
    fs::path p = dir.path / "d";
    File f;
    EXPECT_EQ(open(p, file_access::read, file_share::all, f, Disposition::open_existing), Err::file_not_found);
    EXPECT_EQ(open(p, file_access::read, file_share::all, f, Disposition::truncate_existing), Err::file_not_found);
    EXPECT_EQ(open(dir.path / "no" / "d", file_access::read, file_share::all, f, Disposition::open_always), Err::path_not_found);
    EXPECT_EQ(open(dir.path / "no" / "d", file_access::read, file_share::all, f, Disposition::open_existing),
              Err::path_not_found);

    ASSERT_EQ(open(p, file_access::write, file_share::all, f, Disposition::create_new), Err::ok);
    std::size_t n = 0;
    ASSERT_EQ(f.write("hello", n), Err::ok);
    f.close();
    // A newly created file is readable and writable by its owner only, mode 0600.
    EXPECT_EQ(fs::status(p).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(open(p, file_access::write, file_share::all, f, Disposition::create_new), Err::file_exists);
    ASSERT_EQ(open(p, file_access::write, file_share::all, f, Disposition::open_always), Err::ok);
    f.close();
    // open_always on an existing file must not truncate it, even when opened for writing.
    EXPECT_EQ(get(p), "hello");
    ASSERT_EQ(open(p, file_access::write, file_share::all, f, Disposition::create_always), Err::ok);
    f.close();
    EXPECT_EQ(get(p), "");
}

TEST_F(PlatformFilesTest, RefusedCreateAlwaysLeavesTheContent) {
    fs::path p = dir.path / "keep";
    put(p, "content");
    File holder, f;
    ASSERT_EQ(open(p, file_access::read, file_share::read, holder), Err::ok);
    // The holder shares only reading, so the writer is refused. Truncation may happen only after
    // the sharing check has passed; emptying the file as part of the system open would lose the
    // content although the call fails.
    EXPECT_EQ(open(p, file_access::write, file_share::all, f, Disposition::create_always), Err::sharing_violation);
    EXPECT_EQ(get(p), "content");
}

TEST_F(PlatformFilesTest, ReadAndWriteNeedTheirAccess) {
    fs::path p = dir.path / "rw";
    put(p, "abc");
    File f;
    ASSERT_EQ(open(p, file_access::write, file_share::all, f), Err::ok);
    char buf[4];
    std::size_t got = 0;
    // The access asked for at open decides, not the file's permissions: a handle opened for
    // writing alone cannot read.
    EXPECT_EQ(f.read(buf, sizeof buf, got), Err::access_denied);
    f.close();
    ASSERT_EQ(open(p, file_access::read, file_share::all, f), Err::ok);
    std::size_t written = 0;
    EXPECT_EQ(f.write("x", written), Err::access_denied);
    // The buffer holds four bytes and the file three, so a short read at the end of the file still
    // counts as ok, with got set to 3.
    ASSERT_EQ(f.read(buf, sizeof buf, got), Err::ok);
    EXPECT_EQ(std::string(buf, got), "abc");
}

TEST_F(PlatformFilesTest, AppendWritesAtTheEnd) {
    fs::path p = dir.path / "log";
    put(p, "one\n");
    File f;
    // No position is set before the write; append access alone has to place "two\n" after the four
    // bytes already there.
    ASSERT_EQ(open(p, file_access::append, file_share::read, f), Err::ok);
    std::size_t n = 0;
    ASSERT_EQ(f.write("two\n", n), Err::ok);
    f.close();
    EXPECT_EQ(get(p), "one\ntwo\n");
}

TEST_F(PlatformFilesTest, ReadOnlyFileCannotBeWrittenReplacedOrDeleted) {
    fs::path p = dir.path / "ro";
    put(p, "old");
    put(dir.path / "new", "new");
    ASSERT_EQ(qvplat::set_read_only(p, true), Err::ok);
    qvplat::FileInfo info;
    ASSERT_EQ(qvplat::get_attributes(p, info), Err::ok);
    EXPECT_TRUE(info.read_only);
    File f;
    EXPECT_EQ(open(p, file_access::write, file_share::all, f), Err::access_denied);
    // Only read access is asked for, yet create_always would empty the file, so the read-only mark
    // must refuse it too.
    EXPECT_EQ(open(p, file_access::read, file_share::all, f, Disposition::create_always), Err::access_denied);
    EXPECT_EQ(qvplat::move_file(dir.path / "new", p, qvplat::move_flag::replace_existing), Err::access_denied);
    EXPECT_EQ(qvplat::delete_file(p), Err::access_denied);
    EXPECT_EQ(get(p), "old");
    EXPECT_EQ(open(p, file_access::read, file_share::all, f), Err::ok);  // reading is fine
    f.close();
    // Renaming the read-only file itself is allowed.
    EXPECT_EQ(qvplat::move_file(p, dir.path / "ro2", 0), Err::ok);
}

TEST_F(PlatformFilesTest, MoveReplacesOnlyWhenAsked) {
    fs::path a = dir.path / "a", b = dir.path / "b";
    put(a, "A");
    put(b, "B");
    // write_through alone does not permit replacing. The refused move has to leave both files as
    // they were.
    EXPECT_EQ(qvplat::move_file(a, b, qvplat::move_flag::write_through), Err::already_exists);
    EXPECT_EQ(get(a), "A");
    EXPECT_EQ(get(b), "B");
    EXPECT_EQ(qvplat::move_file(a, b, qvplat::move_flag::replace_existing | qvplat::move_flag::write_through),
              Err::ok);
    EXPECT_FALSE(fs::exists(a));
    EXPECT_EQ(get(b), "A");
    // The move above consumed a, so the source is now missing. A missing source or target folder
    // is reported as path_not_found instead.
    EXPECT_EQ(qvplat::move_file(a, b, qvplat::move_flag::replace_existing), Err::file_not_found);
    EXPECT_EQ(qvplat::move_file(dir.path / "no" / "a", b, 0), Err::path_not_found);
    EXPECT_EQ(qvplat::move_file(b, dir.path / "no" / "b", 0), Err::path_not_found);
    fs::create_directory(dir.path / "folder");
    // replace_existing covers files only; a folder in the target's place is refused.
    EXPECT_EQ(qvplat::move_file(b, dir.path / "folder", qvplat::move_flag::replace_existing), Err::access_denied);
}

// Each block closes its reader at the closing brace, so the next one starts without a holder. The
// moves in the first two blocks must fail without side effects, because the third still needs "S"
// in src and "D" in dst.
TEST_F(PlatformFilesTest, MoveAndDeleteRespectDeleteSharing) {
    fs::path src = dir.path / "src", dst = dir.path / "dst";
    put(src, "S");
    put(dst, "D");
    const unsigned replace = qvplat::move_flag::replace_existing;
    {
        File reader;
        ASSERT_EQ(open(src, file_access::read, file_share::read | file_share::write, reader), Err::ok);
        EXPECT_EQ(qvplat::move_file(src, dst, replace), Err::sharing_violation);
        EXPECT_EQ(qvplat::delete_file(src), Err::sharing_violation);
    }
    {
        File reader;
        ASSERT_EQ(open(dst, file_access::read, file_share::read, reader), Err::ok);
        // A target held without delete sharing gives access_denied, whereas a source held that way
        // gives sharing_violation above. Callers that tell the two apart depend on this
        // difference.
        EXPECT_EQ(qvplat::move_file(src, dst, replace), Err::access_denied);
        EXPECT_EQ(get(dst), "D");
    }
    {
        // A reader that shares delete keeps reading the replaced file.
        File reader;
        ASSERT_EQ(open(dst, file_access::read, file_share::all, reader), Err::ok);
        ASSERT_EQ(qvplat::move_file(src, dst, replace), Err::ok);
        char buf[4];
        std::size_t got = 0;
        ASSERT_EQ(reader.read(buf, sizeof buf, got), Err::ok);
        EXPECT_EQ(std::string(buf, got), "D");
    }
    EXPECT_EQ(get(dst), "S");
    EXPECT_EQ(qvplat::delete_file(dst), Err::ok);
    EXPECT_EQ(qvplat::delete_file(dst), Err::file_not_found);
    EXPECT_EQ(qvplat::delete_file(dir.path / "no" / "x"), Err::path_not_found);
}

TEST_F(PlatformFilesTest, SymbolicLinkIsAReparsePoint) {
    fs::path target = dir.path / "target", link = dir.path / "link";
    put(target, "T");
    fs::create_symlink(target, link);
    qvplat::FileInfo info;
    // The query describes the link itself and does not follow it; the target is checked next for
    // contrast.
    ASSERT_EQ(qvplat::get_attributes(link, info), Err::ok);
    EXPECT_TRUE(info.reparse_point);
    ASSERT_EQ(qvplat::get_attributes(target, info), Err::ok);
    EXPECT_FALSE(info.reparse_point);

    File f;
    // Followed without the flag.
    ASSERT_EQ(open(link, file_access::read, file_share::all, f, Disposition::open_existing), Err::ok);
    // The open went through the link, so the handle describes the target.
    ASSERT_EQ(f.info(info), Err::ok);
    EXPECT_FALSE(info.reparse_point);
    f.close();
    // With the flag: the link itself, which holds no data.
    EXPECT_EQ(open(link, file_access::read, file_share::all, f, Disposition::open_existing,
                   qvplat::open_flag::open_reparse_point),
              Err::access_denied);
    // Attribute access touches no data, so the link itself can be opened this way.
    ASSERT_EQ(open(link, file_access::attributes, file_share::all, f, Disposition::open_existing,
                   qvplat::open_flag::open_reparse_point),
              Err::ok);
    ASSERT_EQ(f.info(info), Err::ok);
    EXPECT_TRUE(info.reparse_point);
    f.close();
    // The link already occupies the name, so create_new fails on it and does not look at where it
    // leads.
    EXPECT_EQ(open(link, file_access::write, file_share::none, f, Disposition::create_new, qvplat::open_flag::open_reparse_point),
              Err::file_exists);
    // Deleting the link leaves its target.
    EXPECT_EQ(qvplat::delete_file(link), Err::ok);
    EXPECT_EQ(get(target), "T");
}

// Uses a file as a lock: open_always creates it, file_share::none keeps out a second opener, and
// closing it removes the name as well as the hold, so the next opener can start afresh.
TEST_F(PlatformFilesTest, DeleteOnCloseRemovesTheNameAndExcludesOthers) {
    fs::path p = dir.path / "t.lock";
    const unsigned flags = qvplat::open_flag::delete_on_close | qvplat::open_flag::open_reparse_point;
    File a, b;
    ASSERT_EQ(open(p, file_access::read | file_access::write, file_share::none, a, Disposition::open_always, flags), Err::ok);
    EXPECT_TRUE(fs::exists(p));
    EXPECT_EQ(open(p, file_access::read | file_access::write, file_share::none, b, Disposition::open_always, flags),
              Err::sharing_violation);
    a.close();
    EXPECT_FALSE(fs::exists(p));
    ASSERT_EQ(open(p, file_access::read | file_access::write, file_share::none, b, Disposition::open_always, flags), Err::ok);
    EXPECT_TRUE(fs::exists(p));
}

// A process that ends with files still open loses the names of its
// delete-on-close files, and only those, as when the system closes them.
TEST_F(PlatformFilesTest, DeleteOnCloseFilesGoWhenTheProcessEnds) {
    qvplat::SpawnOptions so;
    so.argv = {"/proc/self/exe"};
    // The variable makes exit_hook take over in the child, which ends before main and so never
    // runs these tests again.
    so.env_changes["QV_FILES_TEST_EXIT"] = dir.path.string();
    qvplat::Spawned child;
    ASSERT_EQ(qvplat::spawn(so, child), Err::ok);
    ASSERT_TRUE(child.process.wait(10000));
    // The child returns 3 when an open fails and 4 when its rename fails. The checks on the names
    // mean something only after a clean 0.
    ASSERT_EQ(child.process.exit_code(), 0u);
    EXPECT_FALSE(fs::exists(dir.path / "gone"));
    EXPECT_TRUE(fs::exists(dir.path / "kept"));
    // The name was given to another file while the delete-on-close handle was open, so that file
    // has to survive with its own content.
    EXPECT_EQ(get(dir.path / "replaced"), "other");
}

TEST_F(PlatformFilesTest, NoSharingConflictsAcrossProcesses) {
    fs::path p = dir.path / "held";
    qvplat::SpawnOptions so;
    so.argv = {"/proc/self/exe"};
    so.env_changes["QV_FILES_TEST_HOLD"] = p.string();
    so.in = qvplat::Stdio::pipe();
    so.out = qvplat::Stdio::pipe();
    qvplat::Spawned child;
    ASSERT_EQ(qvplat::spawn(so, child), Err::ok);
    char buf[5] = {};
    std::size_t got = 0;
    // Waits for the child's word, five bytes with the newline. Reading it proves that the child
    // already has the file open, so the checks below do not race with its start.
    ASSERT_EQ(child.out.read(buf, 5, got), Err::ok);
    ASSERT_EQ(std::string(buf, got), "held\n");

    File f;
    EXPECT_EQ(open(p, file_access::read, file_share::all, f), Err::sharing_violation);
    EXPECT_EQ(qvplat::delete_file(p), Err::sharing_violation);
    // Closing the pipe ends the child's read loop. The hold must then be gone with the process,
    // which the final open without sharing confirms.
    child.in.close();
    ASSERT_TRUE(child.process.wait(10000));
    EXPECT_EQ(child.process.exit_code(), 0u);
    EXPECT_EQ(open(p, file_access::read, file_share::none, f), Err::ok);
}

TEST_F(PlatformFilesTest, WriteTimeRoundTripsInFileTimeUnits) {
    fs::path p = dir.path / "t";
    put(p, "x");
    File f;
    // Attribute access is enough to set the write time; no right to write data is needed.
    ASSERT_EQ(open(p, file_access::attributes, file_share::all, f, Disposition::open_existing), Err::ok);
    // 2026-03-02 14:03:07.1234567 UTC
    const std::uint64_t when = qvplat::filetime_from_unix_ms(1772460187123) + 4567;
    // File time counts units of 100 ns, so the added 4567 is 456.7 microseconds and turns .123 s
    // into .1234567 s. A store that kept only milliseconds or microseconds would lose digits and
    // fail the comparison.
    ASSERT_EQ(f.set_write_time(when), Err::ok);
    qvplat::FileInfo info;
    ASSERT_EQ(f.info(info), Err::ok);
    EXPECT_EQ(info.write_time, when);
    // Reads the time through the standard library as a second opinion. The cast to milliseconds
    // drops the extra 4567 units, which leaves the starting number.
    EXPECT_EQ(std::chrono::duration_cast<std::chrono::milliseconds>(
                  std::chrono::file_clock::to_sys(fs::last_write_time(p)).time_since_epoch())
                  .count(),
              1772460187123);
}

TEST_F(PlatformFilesTest, ListingMatchesWildcardsAndSortsByName) {
    for (const char* n : {"b.dmp", "a.DMP", "x.txt", "crash-1.dmp"}) put(dir.path / n, "1");
    fs::create_directory(dir.path / "sub.dmp");
    fs::create_symlink(dir.path / "x.txt", dir.path / "l.dmp");
    std::vector<qvplat::DirEntry> out;
    // Case is ignored, so "a.DMP" matches. The link is judged by its own name: l.dmp is listed
    // although it points to x.txt, which is not.
    ASSERT_EQ(qvplat::list_directory(dir.path, "*.dmp", out), Err::ok);
    std::vector<std::string> names;
    for (auto& e : out) names.push_back(e.name);
    EXPECT_EQ(names, (std::vector<std::string>{"a.DMP", "b.dmp", "crash-1.dmp", "l.dmp", "sub.dmp"}));
    // Entries 3 and 4 are l.dmp and sub.dmp in the sorted order checked above.
    EXPECT_TRUE(out[3].info.reparse_point);
    EXPECT_TRUE(out[4].info.directory);
    // No match in an existing folder is an error, not an empty success, and the entries from the
    // earlier call must be cleared from out.
    EXPECT_EQ(qvplat::list_directory(dir.path, "*.zip", out), Err::file_not_found);
    EXPECT_TRUE(out.empty());
    EXPECT_EQ(qvplat::list_directory(dir.path / "missing", "*", out), Err::path_not_found);
}

TEST(Wildcard, Patterns) {
    struct Case {
        const char* pattern;
        const char* name;
        bool match;
    };
    // The whole name must match, without regard to case, and "*.*" also takes names without a dot.
    // For "a*b*c" and "aXbYbZc" the second star covers "YbZ"; in "aXbYcZ" the final Z has nothing
    // left to match it. An empty pattern fits only an empty name.
    for (const Case& c : std::initializer_list<Case>{{"*", "anything", true},
                                                      {"*.*", "noext", true},
                                                      {"crash-*.dmp", "crash-tray-2024.dmp", true},
                                                      {"crash-*.dmp", "CRASH-x.DMP", true},
                                                      {"crash-*.dmp", "crash-x.dmp.tmp", false},
                                                      {"?.log", "a.log", true},
                                                      {"?.log", "ab.log", false},
                                                      {"a*b*c", "aXbYbZc", true},
                                                      {"a*b*c", "aXbYcZ", false},
                                                      {"", "", true},
                                                      {"", "a", false}}) {
        EXPECT_EQ(qvplat::wildcard_match(c.pattern, c.name), c.match) << c.pattern << " vs " << c.name;
    }
}

TEST_F(PlatformFilesTest, FaultPointsReachFailureBranches) {
    fs::path p = dir.path / "f";
    File f;
    // The key after the colon is the full path, and the count of 1 lets the point fire once, so
    // the same file opens normally on the next try.
    qvplat::fault::set("files.open.denied:" + p.string(), 1);
    EXPECT_EQ(open(p, file_access::read, file_share::all, f), Err::access_denied);
    EXPECT_EQ(open(p, file_access::write, file_share::all, f), Err::ok);  // fired once only

    qvplat::fault::set("files.write.short:*");
    std::size_t n = 0;
    ASSERT_EQ(f.write("abcd", n), Err::ok);
    // A short write still returns ok, here with 2 of 4 bytes, so a caller has to look at the count
    // and not only at the result.
    EXPECT_EQ(n, 2u);
    qvplat::fault::clear("files.write.short:*");
    qvplat::fault::set("files.flush.fail:" + p.string());
    EXPECT_EQ(f.flush(), Err::io_error);
    f.close();
    qvplat::fault::set("files.move.denied:" + p.string());
    EXPECT_EQ(qvplat::move_file(p, dir.path / "g", 0), Err::access_denied);
    qvplat::fault::set("files.mkdir.denied:" + (dir.path / "m").string());
    EXPECT_EQ(qvplat::create_directory(dir.path / "m"), Err::access_denied);
    qvplat::FileInfo info;
    qvplat::fault::set("files.attributes.fail:" + p.string());
    // The refused move left p in place, so this failure comes from the fault point and not from a
    // missing file.
    EXPECT_EQ(qvplat::get_attributes(p, info), Err::access_denied);
}

TEST_F(PlatformFilesTest, FoldersAreCreatedPrivate) {
    fs::path d = dir.path / "data";
    ASSERT_EQ(qvplat::create_directory(d), Err::ok);
    // Mode 0700: only the owner may list, enter or change the folder.
    EXPECT_EQ(fs::status(d).permissions() & fs::perms::all, fs::perms::owner_all);
    EXPECT_EQ(qvplat::create_directory(d), Err::already_exists);
    // Only the last part of the path is created; a missing parent is an error.
    EXPECT_EQ(qvplat::create_directory(dir.path / "a" / "b"), Err::path_not_found);
    File f;
    // A folder cannot be opened for data like a file. With the directory flag and attribute access
    // it can.
    EXPECT_EQ(open(d, file_access::read, file_share::all, f, Disposition::open_existing), Err::access_denied);
    EXPECT_EQ(open(d, file_access::attributes, file_share::all, f, Disposition::open_existing, qvplat::open_flag::directory),
              Err::ok);
}

TEST_F(PlatformFilesTest, LinkToNothingIsNotFound) {
    fs::create_symlink(dir.path / "nowhere", dir.path / "dangling");
    File f;
    // open_always normally creates a missing file, and a plain POSIX open with O_CREAT would
    // create the target through the link. Here the dangling link must count as not found, and the
    // next check makes sure that nothing appeared at the target.
    EXPECT_EQ(open(dir.path / "dangling", file_access::write, file_share::all, f, Disposition::open_always),
              Err::file_not_found);
    EXPECT_FALSE(fs::exists(dir.path / "nowhere"));
}
