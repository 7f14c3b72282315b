// Installs from the hosted stand-in: the signed fake installer is checked,
// downloaded into a private folder, verified and started from the descriptor
// that was verified; every tampering is refused before anything runs.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <thread>

#include "platform/process/thread_start.h"

#include "platform/sim/control.h"
#include "tests/update/support/update_world.h"

namespace {

using qvupdate_test::FeedSpec;
using qvupdate_test::feed_of;
using qvupdate_test::UpdateWorld;
using Json = qvplat::sim::Json;
namespace fs = std::filesystem;

constexpr std::int64_t kNow = 1800000000;

// The simulated platform's journal is how the tests learn what ran: no entry of kind "installer"
// means that none was started. An entry can arrive after install() has returned, so a test that
// expects one waits for it.
std::vector<Json> installer_entries() {
    std::vector<Json> out;
    for (const auto& j : qvplat::sim::journal_read())
        if (j.value("kind", "") == "installer") out.push_back(j);
    return out;
}

// Checked and offered, ready for the install.
void offer(UpdateWorld& w, qvupdate::Updater& u, const FeedSpec& spec, const fs::path& installer,
           const std::string& installer_extra = "") {
    // Both routes have to be served before the check. They must also stay up after it, because
    // install() fetches the feed again before it downloads anything.
    w.serve(feed_of(spec), installer, installer_extra);
    // A failed ASSERT in a helper leaves only the helper; the calling test goes on.
    ASSERT_TRUE(u.check()) << u.message();
    ASSERT_EQ(u.state(), "available");
}

TEST(UpdateInstall, StartsTheVerifiedInstallerAndQuits) {
    UpdateWorld w(kNow);
    ASSERT_TRUE(w.ready());
    const auto signed_file = w.root() / "Quorvane-Setup.exe";
    const FeedSpec spec = w.sign_installer(signed_file);
    // A leftover attempt with a file and a folder, and a loose file.
    fs::create_directories(w.data() / "update" / "0011223344556677");
    // The old folder's name has 16 characters, just like a new attempt's. Cleaning up has to
    // remove folders that still hold files, and loose files too.
    qvtest::put(w.data() / "update" / "0011223344556677" / "Quorvane-Setup.exe", "old");
    qvtest::put(w.data() / "update" / "stray.txt", "old");

    qvupdate::Updater u;
    std::atomic<int> quits{0};
    w.configure(u, {}, [&] { ++quits; });
    offer(w, u, spec, signed_file);
    u.install();
    EXPECT_EQ(u.state(), "installing");
    EXPECT_EQ(u.reason(), "restarting");
    // The quit callback has run once by the time install() returns. It belongs to a successful
    // start only: the test with an installer that can't run expects none.
    EXPECT_EQ(quits.load(), 1);

    const fs::path folder = u.private_folder();
    ASSERT_EQ(folder.parent_path(), w.data() / "update");
    EXPECT_EQ(folder.filename().string().size(), 16u);
    // The new folder is the only name left, so both the old attempt and the stray file are gone.
    EXPECT_EQ(qvtest::folder_names(w.data() / "update"), std::vector<std::string>{folder.filename().string()});
    const fs::path installer = folder / "Quorvane-Setup.exe";
    ASSERT_TRUE(qvupdate_test::wait_until([] { return !installer_entries().empty(); }));
    const Json e = installer_entries().at(0);
    // The first argument is the path in the private folder, although the program is started from a
    // descriptor. The order of the switches is compared too.
    EXPECT_EQ(e["argv"], Json::array({installer.string(), "/VERYSILENT", "/SUPPRESSMSGBOXES", "/NORESTART",
                                      "/WAITAPP=60", "/RELAUNCH=1", "/LOG=" + (folder / "setup.log").string()}));
    EXPECT_EQ(e["cwd"], folder.string());
    EXPECT_EQ(e["stdio_null"], true);
    EXPECT_EQ(qvtest::get(installer), qvtest::get(signed_file));
    struct stat st {};
    ASSERT_EQ(::stat(folder.c_str(), &st), 0);
    // Only this user may enter the folder, so other accounts can't reach the download.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ASSERT_TRUE(qvupdate_test::wait_until([&] { return fs::exists(folder / "setup.log"); }));
    // After the start no further check or install may begin.
    int status = 0;
    std::string reply;
    ASSERT_TRUE(u.api("POST", "/api/update-install", "{}", status, reply));
    EXPECT_EQ(status, 409);  // nothing on offer in state "installing"
}

// One departure from a good install and the state, reason and text it has to end in. Each row must
// still pass the feed check, since the fault lies in the installer and only install() can find it.
struct Refusal {
    const char* name;
    std::vector<std::string> sign_options;
    const char* version;        // announced by the feed
    // The feed keeps the signed file's size, and only the served copy changes. One byte more is
    // stopped during the download and gives "download_failed"; one byte less arrives whole and
    // fails the size check afterwards, which gives "bad_package".
    int size_change;            // the file served, against the announced size
    const char* route_extra;    // the installer route's extra members
    const char* state;
    const char* reason;
    const char* message;
};

// Another program of this user: it waits for the downloaded installer to be
// made executable (the moment after its last check, just before it starts)
// and then rewrites it in place, same file, plain open and write, with a
// program nobody signed.
class InPlaceRewriter {
public:
    // The update folder must exist already, as a watch can't be set on a missing path. The watch
    // is set before the thread starts, so a folder created right after construction isn't missed.
    InPlaceRewriter(const fs::path& update_folder, std::string program) : program_(std::move(program)) {
        if (watch_ >= 0) ::inotify_add_watch(watch_, update_folder.c_str(), IN_CREATE);
        // Written before the thread starts. From then on only the thread uses the map, so it needs
        // no lock.
        folders_[-1] = update_folder;
        thread_ = qvplat::start_thread("rewriter", [this] { run(); });
    }
    // The thread has to end before the descriptor is closed, or it could poll a number that is
    // closed or already in use for something else. It sees stop_ within about 50 ms.
    ~InPlaceRewriter() {
        stop_ = true;
        thread_.join();
        if (watch_ >= 0) ::close(watch_);
    }
    // The thread holds a pointer to this object, so the object must stay where it is.
    InPlaceRewriter(const InPlaceRewriter&) = delete;
    InPlaceRewriter& operator=(const InPlaceRewriter&) = delete;
    bool watching() const { return watch_ >= 0; }
    int rewrites() const { return rewrites_.load(); }

private:
    void run() {
        // The events are read in place through a cast, so the buffer needs their alignment.
        alignas(inotify_event) char buf[4096];
        while (!stop_) {
            pollfd p{watch_, POLLIN, 0};
            // The time limit is there so that stop_ is looked at again when nothing happens.
            // Time-outs and errors both just go round again.
            if (::poll(&p, 1, 50) <= 0) continue;
            const ssize_t n = ::read(watch_, buf, sizeof buf);
            // A failed read gives -1, and the loop is then skipped.
            for (ssize_t at = 0; at < n;) {
                const auto* e = reinterpret_cast<const inotify_event*>(buf + at);
                // Records vary in length: a header, then a name padded with zero bytes, with len
                // counting the padding. "Quorvane-Setup.exe" takes 19 bytes with its end, padded
                // to 32, so after the 16-byte header the next record starts 48 bytes on.
                at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
                // An event about the watched folder itself carries no name. The empty string keeps
                // a mode change of the folder from matching the installer.
                const std::string name = e->len ? e->name : "";
                if ((e->mask & IN_CREATE) && (e->mask & IN_ISDIR)) {
                    const fs::path folder = folders_[-1] / name;
                    // A watch doesn't reach into subfolders, so each new private folder gets its
                    // own. The map turns the watch number of a later event back into a path.
                    folders_[::inotify_add_watch(watch_, folder.c_str(), IN_ATTRIB)] = folder;
                } else if ((e->mask & IN_ATTRIB) && name == "Quorvane-Setup.exe") {
                    rewrite(folders_[e->wd] / name);
                }
            }
        }
    }
    void rewrite(const fs::path& file) {
        struct stat st {};
        // Attribute events come for other changes too, such as owner or times. Only mode 0700
        // marks the moment when the file has become executable.
        if (::stat(file.c_str(), &st) != 0 || (st.st_mode & 0777) != 0700) return;
        // Truncating keeps the same inode, so a descriptor opened earlier on this file would see
        // the new bytes; a rename would leave it with the old ones. Linux refuses to open a
        // running program for writing, and the attempt then isn't counted.
        const int fd = ::open(file.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
        if (fd < 0) return;
        if (::write(fd, program_.data(), program_.size()) == static_cast<ssize_t>(program_.size())) ++rewrites_;
        ::close(fd);
    }

    std::string program_;
    int watch_ = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    std::map<int, fs::path> folders_;  // watch -> folder (-1: the update folder)
    std::atomic<bool> stop_{false};
    std::atomic<int> rewrites_{0};
    std::thread thread_;
};

// What runs is byte for byte what was verified, whoever writes to the
// downloaded file after the checks.
TEST(UpdateInstall, RewriteAfterTheChecksNeverRuns) {
    UpdateWorld w(kNow);
    ASSERT_TRUE(w.ready());
    const auto signed_file = w.root() / "Quorvane-Setup.exe";
    const FeedSpec spec = w.sign_installer(signed_file);
    // Small, so that the rewrite is done within the moment it has.
    const std::string unsigned_program = qvtest::get("/bin/true");
    ASSERT_FALSE(unsigned_program.empty());
    // Made in advance so that the rewriter can watch it before install() creates the private
    // folder inside.
    fs::create_directories(w.data() / "update");
    qvupdate::Updater u;
    w.configure(u);
    offer(w, u, spec, signed_file);
    InPlaceRewriter rewriter(w.data() / "update", unsigned_program);
    ASSERT_TRUE(rewriter.watching());
    u.install();
    EXPECT_EQ(u.state(), "installing") << u.message();
    ASSERT_TRUE(qvupdate_test::wait_until([] { return !installer_entries().empty(); }))
        << "the signed installer never ran (rewrites: " << rewriter.rewrites() << ")";
    const auto entries = installer_entries();
    ASSERT_EQ(entries.size(), 1u);
    // The journal holds the hash of the image that ran. It has to equal the hash in the signed
    // feed, whatever the file on disk contains by now.
    EXPECT_EQ(entries[0].value("image_sha256", ""), spec.sha256);
}

TEST(UpdateInstall, EveryTamperingIsRefusedBeforeAnythingRuns) {
    const Refusal cases[] = {
        {"changed after signing", {"--tamper-after-sign"}, "1.2.0", 0, "", "available", "bad_package",
         "not validly signed (0x80096010)"},
        {"unsigned with a matching hash", {"--unsigned"}, "1.2.0", 0, "", "available", "bad_package",
         "not validly signed (0x800b0100)"},
        {"another publisher", {"--leaf", "leaf-other"}, "1.2.0", 0, "", "available", "bad_package",
         "not signed by Quorvane's publisher"},
        {"another version", {"--version", "1.2.1.0"}, "1.2.0", 0, "", "available", "bad_package",
         "the installer is version 1.2.1, not 1.2.0"},
        {"one byte more than announced", {}, "1.2.0", +1, "", "available", "download_failed", "bigger than announced"},
        {"one byte less than announced", {}, "1.2.0", -1, "", "available", "bad_package",
         "the download has the wrong size"},
        {"not there", {}, "1.2.0", 0, ",\"status\":404", "available", "download_failed", "the site answered 404"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new world and a new Updater for each row, so no record, download or journal entry
        // carries over from the row before.
        UpdateWorld w(kNow);
        ASSERT_TRUE(w.ready());
        const auto signed_file = w.root() / "Quorvane-Setup.exe";
        FeedSpec spec = w.sign_installer(signed_file, c.sign_options, c.version);
        fs::path served = signed_file;
        // The spec was made from the signed file, so editing a copy leaves the announced hash and
        // size as they were.
        if (c.size_change != 0) {
            served = w.root() / "served.exe";
            std::string bytes = qvtest::get(signed_file);
            if (c.size_change > 0) bytes.push_back('x');
            else bytes.pop_back();
            qvtest::put(served, bytes);
        }
        qvupdate::Updater u;
        w.configure(u);
        offer(w, u, spec, served, c.route_extra);
        u.install();
        EXPECT_EQ(u.state(), c.state);
        EXPECT_EQ(u.reason(), c.reason);
        EXPECT_EQ(u.message(), c.message);
        // A refused download may not stay behind, and neither may the private folder made for it.
        EXPECT_TRUE(qvtest::folder_names(w.data() / "update").empty()) << "the download is deleted";
        EXPECT_TRUE(installer_entries().empty());
    }
}

TEST(UpdateInstall, FeedExpiringDuringTheDownload) {
    UpdateWorld w(kNow);
    ASSERT_TRUE(w.ready());
    const auto signed_file = w.root() / "Quorvane-Setup.exe";
    FeedSpec spec = w.sign_installer(signed_file);
    // The feed is valid up to kNow + 29 and expired at kNow + 30, because the expiry second itself
    // no longer counts.
    spec.expires = kNow + 30;
    qvupdate::Updater u;
    // The install asks the probe first, then its check asks before and after
    // the fetch: from then on the clock is past the expiry.
    int asked = 0;
    w.configure(u, [&]() -> std::optional<std::string> {
        // The third question comes after the check's fetch, so the check still accepts the feed
        // and the expiry has to be noticed after the download.
        if (++asked == 3) w.set_now(kNow + 30);
        return std::nullopt;
    });
    offer(w, u, spec, signed_file);
    // The offer's own check has asked twice by now. Counting starts again so that the third
    // question is the install's.
    asked = 0;
    u.install();
    EXPECT_EQ(u.state(), "untrusted");
    EXPECT_EQ(u.reason(), "bad_feed");
    EXPECT_EQ(u.message(), "the update list expired during the download");
    EXPECT_TRUE(qvtest::folder_names(w.data() / "update").empty());
    EXPECT_TRUE(installer_entries().empty());
}

TEST(UpdateInstall, SenderStartedDuringTheDownloadDefers) {
    UpdateWorld w(kNow);
    ASSERT_TRUE(w.ready());
    const auto signed_file = w.root() / "Quorvane-Setup.exe";
    const FeedSpec spec = w.sign_installer(signed_file);
    qvupdate::Updater u;
    int asked = 0;
    w.configure(u, [&]() -> std::optional<std::string> {
        // Clear for the install's first question and its check's two.
        if (++asked >= 4) return "sending_or_capture";
        return std::nullopt;
    });
    offer(w, u, spec, signed_file);
    asked = 0;
    u.install();
    EXPECT_EQ(u.state(), "deferred");
    EXPECT_EQ(u.reason(), "sending_or_capture");
    EXPECT_TRUE(qvtest::folder_names(w.data() / "update").empty());
    EXPECT_TRUE(installer_entries().empty());
}

TEST(UpdateInstall, ChangedOfferNeedsASecondPress) {
    UpdateWorld w(kNow);
    ASSERT_TRUE(w.ready());
    const auto first = w.root() / "first.exe";
    const auto second = w.root() / "Quorvane-Setup.exe";
    const FeedSpec a = w.sign_installer(first);
    FeedSpec b = w.sign_installer(second, {"--version", "1.2.0.9"});
    // A higher seq is needed to get past the rollback guard. The same seq with another payload
    // would end as "untrusted" instead of "changed".
    b.seq = a.seq + 1;
    qvupdate::Updater u;
    w.configure(u);
    offer(w, u, a, first);
    // Swapped between the offer and the press, so the install's own check is the first to see the
    // other feed.
    w.serve(feed_of(b), second);
    u.install();
    EXPECT_EQ(u.state(), "available");
    EXPECT_EQ(u.reason(), "changed");
    EXPECT_EQ(u.message(), "A different update was found. Check it, then press Update again.");
    // The second offer isn't downloaded yet: the install stops before it even makes the update
    // folder.
    EXPECT_FALSE(fs::exists(w.data() / "update"));
    // The changed offer is now the known one, so the same call goes through.
    u.install();
    EXPECT_EQ(u.state(), "installing") << u.message();
}

TEST(UpdateInstall, UpdateFolderThatIsALinkIsLeftAlone) {
    UpdateWorld w(kNow);
    ASSERT_TRUE(w.ready());
    const auto signed_file = w.root() / "Quorvane-Setup.exe";
    const FeedSpec spec = w.sign_installer(signed_file);
    const auto elsewhere = w.root() / "elsewhere";
    fs::create_directories(elsewhere);
    qvtest::put(elsewhere / "keep.txt", "mine");
    // An install clears old entries out of the update folder. Done through this link, that would
    // delete keep.txt, which lies outside the data folder.
    fs::create_directory_symlink(elsewhere, w.data() / "update");
    qvupdate::Updater u;
    w.configure(u);
    offer(w, u, spec, signed_file);
    u.install();
    EXPECT_EQ(u.state(), "available");
    EXPECT_EQ(u.reason(), "launch_failed");
    EXPECT_EQ(u.message(), "the update folder is a link");
    EXPECT_EQ(qvtest::folder_names(elsewhere), std::vector<std::string>{"keep.txt"});
    EXPECT_TRUE(installer_entries().empty());
}

TEST(UpdateInstall, InstallerThatCannotRunKeepsItsDownload) {
    UpdateWorld w(kNow);
    ASSERT_TRUE(w.ready());
    // Signed and announced, but not a program: the exec itself fails.
    const auto text = w.root() / "setup.txt";
    qvtest::put(text, "not a program\n");
    const auto signed_file = w.root() / "Quorvane-Setup.exe";
    // The last argument is the content to sign, so the signature, hash, size and version are all
    // in order and only the start can fail.
    const FeedSpec spec = w.sign_installer(signed_file, {}, "1.2.0", text);
    qvupdate::Updater u;
    int quits = 0;
    w.configure(u, {}, [&] { ++quits; });
    offer(w, u, spec, signed_file);
    u.install();
    EXPECT_EQ(u.state(), "available");
    EXPECT_EQ(u.reason(), "launch_failed");
    EXPECT_EQ(u.message(), "the installer didn't start");
    // Quitting now would leave the user with neither the program nor an installer.
    EXPECT_EQ(quits, 0);
    // Unlike a refused download, this file has passed all the checks, so it stays in its folder.
    EXPECT_TRUE(fs::exists(u.private_folder() / "Quorvane-Setup.exe"));
}

TEST(UpdateInstall, JobThatForbidsBreakAwayStillStartsTheInstaller) {
    // The process is in a job that its children may not leave. That must not end the install with
    // "launch_failed": the installer is started all the same.
    UpdateWorld w(kNow, [](qvplat::sim::Machine& m) {
        m.in_job = true;
        m.job_breakaway_allowed = false;
    });
    ASSERT_TRUE(w.ready());
    const auto signed_file = w.root() / "Quorvane-Setup.exe";
    const FeedSpec spec = w.sign_installer(signed_file);
    qvupdate::Updater u;
    w.configure(u);
    offer(w, u, spec, signed_file);
    u.install();
    EXPECT_EQ(u.state(), "installing") << u.message();
    EXPECT_TRUE(qvupdate_test::wait_until([] { return installer_entries().size() == 1; }));
}

}  // namespace
