// The link-version policy: the LinkV4 switch, the version choice, the marker
// files and the outcome texts.
#include "link/policy.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <thread>
#include <vector>

#include "platform/fault.h"
#include "platform/system/registry.h"
#include "platform/net/sockets.h"
#include "platform/sim/control.h"
#include "tests/link/support/pair_env.h"

namespace fs = std::filesystem;
using qvlink::outcome::bad_v4_offer;
using qvlink::outcome::failed;
using qvlink::outcome::older_offer;
using qvlink::outcome::v4_switched_off;

namespace {

// Exactly 16 characters long, the only length the marker functions accept.
constexpr const char* kid = "0123456789abcdef";

// Each test gets its own data folder and simulated machine, so markers and the registry switch
// start out absent.
class LinkPolicy : public ::testing::Test {
protected:
    qvtest::PairEnv env;
    qvplat::sim::TempMachine machine;

    // Clears faults even when a failed ASSERT leaves a test before its own clear_all, so that they
    // can't reach the next test.
    void TearDown() override { qvplat::fault::clear_all(); }

    // Returns void because ASSERT_EQ needs that. A failed write ends this helper only, and the
    // calling test goes on.
    static void set_switch(const qvplat::RegValue& v) {
        ASSERT_EQ(qvplat::reg_write(qvplat::RegRoot::current_user, "Software\\Quorvane", "LinkV4", v), qvplat::Err::ok);
    }
    // Tests compare the whole folder listing, so a leftover temporary or set-aside file makes them
    // fail.
    std::vector<std::string> data_names() const { return qvtest::folder_names(env.data()); }
};

std::uint32_t ip(const char* text) {
    std::uint32_t a = 0;
    EXPECT_TRUE(qvplat::parse_ipv4(text, a));
    return a;
}

TEST(LinkVersionChoice, Table) {
    // The limit is exclusive: one second before the cut-off version 2 can still be chosen, at the
    // cut-off itself it is refused.
    constexpr std::int64_t before = qvlink::v2_cutoff_unix - 1;
    constexpr std::int64_t at = qvlink::v2_cutoff_unix;
    // One row of inputs for choose_link_version. v3 is 1 when the hello offers version 3; the rows
    // with 0 and -1 count as no offer. v4_marker uses the results of read_v4_marker: 0 for none, 1
    // for valid, -1 for bad. want is either a version number or one of the outcome constants.
    struct Case {
        const char* what;
        bool on;
        std::int64_t v3;
        bool offered, valid;
        int v4_marker;
        const char* peer;
        std::int64_t now;
        bool v3_marker;
        int want;
    };
    // With the switch off, a marker, even a bad one, refuses the session; without a marker the
    // version 4 offer is ignored, valid or not, and version 3 is used. With the switch on, a bad
    // offer is refused and never lowered to version 3, and a missing offer is refused if a marker
    // exists. Version 2 needs everything at once: no version 3 offer, no marker of either kind, a
    // time before the cut-off, and a peer on loopback or in 100.64/10. Ordinary private LAN
    // addresses don't qualify.
    const Case cases[] = {
        {"valid v4 offer", true, 1, true, true, 0, "192.168.1.10", before, false, 4},
        {"v4 offer, switch off", false, 1, true, true, 0, "192.168.1.10", before, false, 3},
        {"v4 offer without v3", true, -1, true, true, 0, "192.168.1.10", before, false, bad_v4_offer},
        {"invalid v4 offer", true, 1, true, false, 0, "192.168.1.10", before, false, bad_v4_offer},
        {"invalid offer, switch off", false, 1, true, false, 0, "192.168.1.10", before, false, 3},
        {"switch off, v4 marker", false, 1, true, true, 1, "192.168.1.10", before, false, v4_switched_off},
        {"switch off, bad marker", false, -1, false, false, -1, "127.0.0.1", before, false, v4_switched_off},
        {"no offer, v4 marker", true, 1, false, false, 1, "192.168.1.10", before, false, older_offer},
        {"no offer, bad marker", true, 1, false, false, -1, "192.168.1.10", before, false, older_offer},
        {"v3 only", true, 1, false, false, 0, "192.168.1.10", before, true, 3},
        {"v2 from a LAN peer", true, 0, false, false, 0, "192.168.1.10", before, false, failed},
        {"v2 from 10/8", true, -1, false, false, 0, "10.1.2.3", before, false, failed},
        {"v2 from 172.16/12", true, -1, false, false, 0, "172.20.0.1", before, false, failed},
        {"v2 from 100.64/10", true, -1, false, false, 0, "100.64.1.10", before, false, 2},
        {"v2 from loopback", true, -1, false, false, 0, "127.0.0.1", before, false, 2},
        {"v2 at the cut-off", true, -1, false, false, 0, "100.64.1.10", at, false, failed},
        {"v2 after a v3 session", true, -1, false, false, 0, "100.64.1.10", before, true, failed},
    };
    for (const Case& c : cases) {
        qvlink::VersionInputs in;
        in.v4_enabled = c.on;
        in.hello_v3 = c.v3;
        in.v4_offered = c.offered;
        in.v4_valid = c.valid;
        in.v4_marker = c.v4_marker;
        in.peer_addr = ip(c.peer);
        in.unix_now = c.now;
        in.v3_marker = c.v3_marker;
        EXPECT_EQ(qvlink::choose_link_version(in), c.want) << c.what;
    }
}

TEST_F(LinkPolicy, SwitchIsOffOnlyForADwordZero) {
    // Must come before the first set_switch, while the value doesn't exist yet.
    EXPECT_TRUE(qvlink::link_v4_enabled()) << "absent";
    set_switch(qvplat::reg_dword(1));
    EXPECT_TRUE(qvlink::link_v4_enabled());
    set_switch(qvplat::reg_dword(0));
    EXPECT_FALSE(qvlink::link_v4_enabled());
    // The type decides as well as the value: a zero stored as anything but a DWORD leaves version
    // 4 on.
    set_switch(qvplat::reg_string("0"));
    EXPECT_TRUE(qvlink::link_v4_enabled()) << "a string counts as on";
    set_switch(qvplat::reg_qword(0));
    EXPECT_TRUE(qvlink::link_v4_enabled()) << "a QWORD counts as on";
}

TEST_F(LinkPolicy, MarkersNeedASixteenCharacterId) {
    // Lengths 0, 15 and 17: empty, and one to each side of the required 16.
    for (std::string id : {"", "0123456789abcde", "0123456789abcdef0"}) {
        // An id of the wrong length reads as "no marker" (0), not as a bad one (-1).
        EXPECT_EQ(qvlink::read_v4_marker(id), 0);
        EXPECT_FALSE(qvlink::write_v4_marker(id));
        EXPECT_FALSE(qvlink::has_v3_marker(id));
        EXPECT_TRUE(qvlink::v4_marker_path(id).empty());
    }
    EXPECT_TRUE(data_names().empty());
}

TEST_F(LinkPolicy, WriteMakesAValidMarkerAndLeavesNoTemporaryFile) {
    EXPECT_EQ(qvlink::v4_marker_path(kid), env.data() / "link-v4-sender-0123456789abcdef.ok");
    EXPECT_EQ(qvlink::v3_marker_path(kid), env.data() / "link-v3-sender-0123456789abcdef.ok");
    EXPECT_EQ(qvlink::read_v4_marker(kid), 0);
    ASSERT_TRUE(qvlink::write_v4_marker(kid));
    EXPECT_EQ(qvlink::read_v4_marker(kid), 1);
    EXPECT_EQ(qvtest::get(qvlink::v4_marker_path(kid)), "v4\r\n");
    // The listing has the final name alone, so whatever the write used on the way is gone.
    EXPECT_EQ(data_names(), std::vector<std::string>{"link-v4-sender-0123456789abcdef.ok"});
    EXPECT_TRUE(qvlink::write_v4_marker(kid)) << "already valid";
}

TEST_F(LinkPolicy, BadMarkerIsRewrittenAndItsBytesKept) {
    const fs::path marker = qvlink::v4_marker_path(kid);
    // Without the carriage return the content is not the exact "v4\r\n", so the marker counts as
    // bad, not as absent.
    qvtest::put(marker, "v4\n");
    EXPECT_EQ(qvlink::read_v4_marker(kid), -1);
    ASSERT_TRUE(qvlink::write_v4_marker(kid));
    EXPECT_EQ(qvlink::read_v4_marker(kid), 1);
    const auto names = data_names();
    ASSERT_EQ(names.size(), 2u);
    // The test doesn't rely on the order of the listing: whichever name isn't the marker is the
    // set-aside copy.
    const std::string aside = names[0] == marker.filename().string() ? names[1] : names[0];
    // rfind with position 0 is a starts-with test. Only the prefix is checked, as the rest of the
    // name is not fixed here.
    EXPECT_EQ(aside.rfind("link-v4-sender-0123456789abcdef.ok.bad-", 0), 0u) << aside;
    EXPECT_EQ(qvtest::get(env.data() / aside), "v4\n");
}

TEST_F(LinkPolicy, FolderOrLinkInPlaceOfTheMarkerIsBad) {
    const fs::path marker = qvlink::v4_marker_path(kid);
    // A folder under the marker's name can't simply be overwritten. The write has to move it
    // aside, and the loop below finds it again under a .bad- name.
    fs::create_directory(marker);
    EXPECT_EQ(qvlink::read_v4_marker(kid), -1);
    ASSERT_TRUE(qvlink::write_v4_marker(kid));
    EXPECT_EQ(qvlink::read_v4_marker(kid), 1);
    int folders = 0;
    for (const auto& e : fs::directory_iterator(env.data()))
        if (e.is_directory()) {
            ++folders;
            EXPECT_EQ(e.path().filename().string().rfind("link-v4-sender-0123456789abcdef.ok.bad-", 0), 0u);
        }
    EXPECT_EQ(folders, 1);

    const std::string other = "fedcba9876543210";
    // The target holds exactly the valid bytes, so being a link is the only thing that can make
    // this marker bad.
    qvtest::put(env.root() / "elsewhere", "v4\r\n");
    fs::create_symlink(env.root() / "elsewhere", qvlink::v4_marker_path(other));
    EXPECT_EQ(qvlink::read_v4_marker(other), -1) << "a link is never a valid marker";
}

TEST_F(LinkPolicy, OtherContentIsBad) {
    // The comparison is exact: empty, an extra line end, another version and another letter case
    // all fail.
    for (std::string content : {"", "v4\r\n\r\n", "v3\r\n", "V4\r\n"}) {
        qvtest::put(qvlink::v4_marker_path(kid), content);
        EXPECT_EQ(qvlink::read_v4_marker(kid), -1) << content.size();
    }
}

TEST_F(LinkPolicy, ConcurrentWritersLeaveOneMarker) {
    std::vector<std::thread> threads;
    // Ints, not bools: each thread writes its own element, whereas vector<bool> packs several into
    // one byte and the writes would race.
    std::vector<int> ok(8, 0);
    for (int i = 0; i < 8; ++i)
        threads.emplace_back([&ok, i] { ok[i] = qvlink::write_v4_marker(kid) ? 1 : 0; });
    for (auto& t : threads) t.join();
    for (int v : ok) EXPECT_EQ(v, 1);
    // A .bad- copy here would mean that one writer took another's unfinished marker for a bad one.
    EXPECT_EQ(data_names(), std::vector<std::string>{"link-v4-sender-0123456789abcdef.ok"});
}

TEST_F(LinkPolicy, AfterAuthenticationMarkerStep) {
    // Version 3 with a hello that said "v3":1 leaves the version-3 marker.
    EXPECT_EQ(qvlink::after_auth_markers(kid, 3, 1), 0);
    EXPECT_TRUE(qvlink::has_v3_marker(kid));
    EXPECT_EQ(qvtest::get(qvlink::v3_marker_path(kid)), "v3\r\n");
    // Version 4 writes the version-4 marker; a later version-3 session is refused.
    EXPECT_EQ(qvlink::after_auth_markers(kid, 4, 1), 0);
    EXPECT_EQ(qvlink::read_v4_marker(kid), 1);
    // The version 3 marker left above doesn't help: once the version 4 marker exists, versions 3
    // and 2 both end in older_offer.
    EXPECT_EQ(qvlink::after_auth_markers(kid, 3, 1), older_offer);
    EXPECT_EQ(qvlink::after_auth_markers(kid, 2, -1), older_offer);

    // A version-4 marker that cannot be written stops the session.
    const std::string other = "fedcba9876543210";
    // Makes file opens fail, so the marker can't be written and a version 4 session must not go on
    // without it.
    qvplat::fault::set("files.open.denied:*");
    EXPECT_EQ(qvlink::after_auth_markers(other, 4, 1), qvlink::outcome::marker_failed);
    // Lifted before the checks, since reading the marker needs to open files too.
    qvplat::fault::clear_all();
    // Zero, not -1: the failed write left no partial marker that would count as bad later.
    EXPECT_EQ(qvlink::read_v4_marker(other), 0);
    EXPECT_FALSE(qvlink::has_v3_marker(other));
    for (const auto& name : data_names()) EXPECT_EQ(name.find(".tmp"), std::string::npos) << name;
}

TEST_F(LinkPolicy, OutcomeTexts) {
    const std::string older = "Update Quorvane on your other PC. The link still works, with the older encryption";
    // Versions 3 and 2 share the update note. Version 4, and the codes 0, -1 and -8, give no text,
    // so an empty result doesn't by itself mean a connection.
    EXPECT_EQ(qvlink::link_outcome_text(4), "");
    EXPECT_EQ(qvlink::link_outcome_text(3), older);
    EXPECT_EQ(qvlink::link_outcome_text(2), older);
    EXPECT_EQ(qvlink::link_outcome_text(0), "");
    EXPECT_EQ(qvlink::link_outcome_text(-1), "");
    EXPECT_EQ(qvlink::link_outcome_text(-8), "");
    EXPECT_EQ(qvlink::link_outcome_text(-2),
              "Your other PC sent a link this PC can't check, so this PC refused it. Update Quorvane on both PCs");
    EXPECT_EQ(qvlink::link_outcome_text(-3),
              "Your other PC refused this PC's older link. Update Quorvane on this PC, or pair again");
    EXPECT_EQ(qvlink::link_outcome_text(-4),
              "Quorvane could not save a security setting in its data folder on this PC (%LOCALAPPDATA%\\Quorvane), "
              "so it did not connect. Make sure that folder isn't read-only or full, restart Quorvane on this PC, "
              "then try again");
    EXPECT_EQ(qvlink::link_outcome_text(-5),
              "Something on your network changed the link between your PCs, so Quorvane stopped it. It now uses only "
              "the newer link. Try again, and check your network if it keeps happening");
    EXPECT_EQ(qvlink::link_outcome_text(-6),
              "This PC got an older link offer than this pairing uses and didn't connect. If you changed Quorvane on "
              "your other PC, update it there; otherwise pair again");
    EXPECT_EQ(qvlink::link_outcome_text(-7),
              "The newer link is turned off on this PC, but this pairing uses it, so this PC didn't connect. Turn it "
              "back on (LinkV4), or pair again");
    // The text depends on the switch as well as the code: with LinkV4 off, versions 3 and 2 lose
    // the update note. This comes last because it would change the results expected above.
    set_switch(qvplat::reg_dword(0));
    EXPECT_EQ(qvlink::link_outcome_text(3), "");
    EXPECT_EQ(qvlink::link_outcome_text(2), "");
}

TEST(LinkPinMutex, OnePerIdForTheLifeOfTheProcess) {
    std::mutex& a = qvlink::pin_mutex(kid);
    // A separate string object with the same characters, so the mutex must be found by the id's
    // content, not by its address.
    std::mutex& b = qvlink::pin_mutex(std::string(kid));
    std::mutex& c = qvlink::pin_mutex("fedcba9876543210");
    EXPECT_EQ(&a, &b);
    // Different ids get different mutexes, so work on one pairing doesn't block another.
    EXPECT_NE(&a, &c);
}

}  // namespace
