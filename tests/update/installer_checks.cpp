// Publisher and version checks on real signed files: the fake installer
// signed with each leaf of the test PKI, with and without timestamp, with
// version blocks of every shape.
#include "update/installer_checks.h"

#include <gtest/gtest.h>

#include "platform/files/files.h"
#include "platform/installer/signature.h"
#include "platform/sim/control.h"
#include "tests/support/temp_dir.h"
#include "tests/update/support/installers.h"

namespace {

using qvupdate_test::make_installer;

// Failures are recorded with EXPECT because ASSERT cannot be used in a function that returns a
// value. After a failed open the caller still gets a File, just not an opened one, and the test
// runs on.
qvplat::File open_read(const std::filesystem::path& p) {
    qvplat::File f;
    qvplat::OpenOptions o;
    o.access = qvplat::file_access::read;
    o.share = qvplat::file_share::read;
    EXPECT_EQ(qvplat::open_file(p, o, f), qvplat::Err::ok) << p;
    return f;
}

// One row of the publisher table. The options go unchanged onto the signing tool's command line,
// and crls decides whether the simulated machine gets a revocation list file. The error text does
// double duty: it is compared word for word, and its being empty is what says the check must
// return true.
struct PublisherCase {
    const char* name;
    std::vector<std::string> options;
    bool crls;
    const char* error;  // "" when it passes
};

TEST(InstallerChecks, PublisherResultForEverySigningVariant) {
    const PublisherCase cases[] = {
        {"right publisher", {}, true, ""},
        {"organisation in capitals", {"--leaf", "leaf-caps"}, true, ""},
        {"another company", {"--leaf", "leaf-other"}, true, "not signed by Quorvane's publisher"},
        {"trusted root that is not the pinned one", {"--leaf", "leaf-foreign"}, true,
         "signed through an unexpected certificate chain"},
        {"no timestamp", {"--no-timestamp"}, true, "the signature has no timestamp"},
        {"unsigned", {"--unsigned"}, true, "not validly signed (0x800b0100)"},
        {"unsigned without version block", {"--unsigned", "--no-version-block"}, true,
         "not validly signed (0x800b0100)"},
        {"changed after signing", {"--tamper-after-sign"}, true, "not validly signed (0x80096010)"},
        {"revoked leaf", {"--leaf", "leaf-revoked"}, true, "not validly signed (0x80092010)"},
        {"expired leaf", {"--leaf", "leaf-expired"}, true, "not validly signed (0x800b0101)"},
        {"timestamp over other bytes", {"--bad-timestamp"}, true, "not validly signed (0x80096005)"},
        {"no revocation lists", {}, false, "not validly signed (0x800b010e)"},
    };
    qvtest::TempDir dir("qv-trust");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Built inside the loop, before the check, because the machine depends on the row: the
        // last row runs without revocation lists and must then fail even with the right publisher.
        qvplat::sim::TempMachine machine(qvupdate_test::trusting_machine(c.crls));
        const auto file = dir.path / "setup.exe";
        // All rows write the same setup.exe, so stop here when signing fails; going on could check
        // the file left by the row before.
        ASSERT_TRUE(make_installer(file, c.options));
        qvplat::File f = open_read(file);
        std::string error;
        EXPECT_EQ(qvupdate::check_publisher(file, error, f), std::string(c.error).empty());
        EXPECT_EQ(error, c.error);
    }
}

TEST(InstallerChecks, RootsOfTheMachineDecide) {
    qvtest::TempDir dir("qv-trust");
    const auto file = dir.path / "setup.exe";
    // Without a timestamp: the authority that stamps is under the same root.
    ASSERT_TRUE(make_installer(file, {"--no-timestamp"}));
    // Only the roots are swapped for a foreign one; the revocation lists stay those of the test
    // PKI. The change has to come before TempMachine is built from m.
    auto m = qvupdate_test::trusting_machine();
    m.trust_roots_file = (qvupdate_test::pki_dir() / "other-root.pem").string();
    qvplat::sim::TempMachine machine(m);
    qvplat::File f = open_read(file);
    // Asks the platform layer directly, so the exact trust result is compared and not the
    // updater's message.
    const auto c = qvplat::verify_file_signature(f);
    EXPECT_EQ(c.result, qvplat::trust_result::untrusted_root);
}

TEST(InstallerChecks, VersionBlockNamesThisPcsInstallerOfTheAnnouncedVersion) {
    struct Case {
        const char* name;
        std::vector<std::string> options;
        const char* expected;
        const char* error;
    } cases[] = {
        {"fourth number ignored", {"--version", "1.2.0.7"}, "1.2.0", ""},
        {"newer build", {"--version", "1.2.1.0"}, "1.2.0", "the installer is version 1.2.1, not 1.2.0"},
        {"trailing spaces", {"--product", "Quorvane  "}, "1.2.0", ""},
        {"product in capitals", {"--product", "QUORVANE"}, "1.2.0", "not the Quorvane installer for this PC"},
        {"the other PC's installer", {"--description", "Quorvane Setup (Live PC)"}, "1.2.0",
         "not the Quorvane installer for this PC"},
        {"no translation", {"--no-translation"}, "1.2.0", "not the Quorvane installer for this PC"},
        {"no version block", {"--no-version-block"}, "1.2.0", "the installer has no version information"},
    };
    qvtest::TempDir dir("qv-version");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto file = dir.path / "setup.exe";
        ASSERT_TRUE(make_installer(file, c.options));
        qvplat::File f = open_read(file);
        std::string error;
        EXPECT_EQ(qvupdate::check_installer_version(file, true, c.expected, error, f), std::string(c.error).empty());
        EXPECT_EQ(error, c.error);
    }
    // Only the Gaming PC's installer is known.
    const auto file = dir.path / "setup.exe";
    // Replaces the last row's file, which had no version block, with a default one that would
    // pass. The false flag below is then the only reason left for a refusal.
    ASSERT_TRUE(make_installer(file));
    qvplat::File f = open_read(file);
    std::string error;
    EXPECT_FALSE(qvupdate::check_installer_version(file, false, "1.2.0", error, f));
}

}  // namespace
