/*
 * Protects byte strings into blobs and opens them again, with a key file kept under the current
 * user's home folder. The fixture points HOME at a temporary folder, and changing it in the middle
 * of a test plays the part of another user with another key. The tests cover changed blobs, the
 * key file's permissions and lifetime, threads racing to make the first key, and forced failures.
 * A failed call must return false and leave its output empty where that is checked.
 */
#include "platform/keys/protect.h"

#include "platform/fault.h"
#include "tests/support/env_guard.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace {

// Each test gets its own home folder, and so its own key.
class Protect : public ::testing::Test {
protected:
    // Both variables are removed so that the key path falls back to .config under HOME. Left set,
    // they could lead the tests to the real key of whoever runs them.
    void SetUp() override {
        root_ = dir_.path;
        env_.set("XDG_CONFIG_HOME", std::nullopt);
        env_.set("APPDATA", std::nullopt);
        use_home("a");
    }
    // Clearing faults here matters when a test stops early, since a fault still armed would make a
    // call in the next test fail.
    void TearDown() override {
        qvplat::fault::clear_all();
        env_.restore();
    }
    // Going back to an earlier name finds the same folder with its key still in it, which lets a
    // test leave user "a" and return.
    void use_home(const std::string& name) {
        fs::create_directories(root_ / name);
        env_.set("HOME", (root_ / name).string());
    }
    qvtest::TempDir dir_{"qv-protect"};
    fs::path root_;
    qvtest::EnvGuard env_;
};

const std::string secret_hex = "9f8f60264a92a01d2fe69c38d4d41e0760795e47a187fcc9762d21e1f6ef75f2";

TEST_F(Protect, RoundTripKeepsTheDescriptionAndHidesTheSecret) {
    std::string plain = "qv-pair 2\nS\nStudio\n" + secret_hex + "\n";
    std::string blob;
    ASSERT_TRUE(qvplat::protect_data(plain, "Quorvane pairing", blob));
    EXPECT_EQ(blob.find(secret_hex), std::string::npos);
    EXPECT_EQ(blob.find("Studio"), std::string::npos);

    std::string back, desc;
    ASSERT_TRUE(qvplat::unprotect_data(blob, back, &desc));
    EXPECT_EQ(back, plain);
    EXPECT_EQ(desc, "Quorvane pairing");

    // Two blobs of the same bytes differ (fresh nonce each time).
    std::string again;
    ASSERT_TRUE(qvplat::protect_data(plain, "Quorvane pairing", again));
    EXPECT_NE(again, blob);

    std::string empty_back;
    // Empty data is valid input. As a failure leaves the output empty too, only the return value
    // tells the two apart.
    ASSERT_TRUE(qvplat::protect_data("", "x", blob));
    ASSERT_TRUE(qvplat::unprotect_data(blob, empty_back));
    EXPECT_TRUE(empty_back.empty());
}

TEST_F(Protect, AnyChangedByteFailsToOpen) {
    std::string blob;
    ASSERT_TRUE(qvplat::protect_data("secret bytes", "Quorvane pairing", blob));
    std::string out;
    // Flips the lowest bit of one byte at a time over the whole blob, so no position, whether
    // header, description or data, may go unchecked.
    for (std::size_t i = 0; i < blob.size(); ++i) {
        std::string bad = blob;
        bad[i] = static_cast<char>(bad[i] ^ 0x01);
        EXPECT_FALSE(qvplat::unprotect_data(bad, out)) << "byte " << i;
        EXPECT_TRUE(out.empty());
    }
    // Cut by one byte, lengthened by one byte, and empty: the length has to be exact as well.
    EXPECT_FALSE(qvplat::unprotect_data(blob.substr(0, blob.size() - 1), out));
    EXPECT_FALSE(qvplat::unprotect_data(blob + "x", out));
    EXPECT_FALSE(qvplat::unprotect_data("", out));
}

TEST_F(Protect, AnotherUsersBlobDoesNotOpen) {
    std::string blob;
    ASSERT_TRUE(qvplat::protect_data("for user a", "d", blob));
    use_home("b");
    std::string out;
    EXPECT_FALSE(qvplat::unprotect_data(blob, out));
    // Back under the first home the same blob opens, so the refusal came from the key and not from
    // damage to the blob.
    use_home("a");
    EXPECT_TRUE(qvplat::unprotect_data(blob, out));
    EXPECT_EQ(out, "for user a");
}

TEST_F(Protect, KeyFileIsPrivateAndKept) {
    std::string blob;
    ASSERT_TRUE(qvplat::protect_data("x", "d", blob));
    fs::path key = qvplat::protect_key_path();
    EXPECT_EQ(key, root_ / "a" / ".config" / "Quorvane" / "protect.key");
    struct stat st{};
    ASSERT_EQ(::stat(key.c_str(), &st), 0);
    // The mask keeps just the permission bits: read and write for the owner on the file, and full
    // access for the owner alone on its folder.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat(key.parent_path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    // A second protect must reuse the key. A new one would leave earlier blobs impossible to open.
    std::string before = qvtest::get(key);
    ASSERT_TRUE(qvplat::protect_data("y", "d", blob));
    EXPECT_EQ(qvtest::get(key), before);
    // Only the key file is left in the folder (no temporary files).
    EXPECT_EQ(std::distance(fs::directory_iterator(key.parent_path()), fs::directory_iterator()), 1);
}

TEST_F(Protect, DamagedKeyFileIsNeverReplaced) {
    fs::path key = qvplat::protect_key_path();
    // Nothing has been protected yet, so the folder has to be made by hand before a damaged key
    // can be put there.
    fs::create_directories(key.parent_path());
    qvtest::put(key, "short");
    std::string blob;
    EXPECT_FALSE(qvplat::protect_data("x", "d", blob));
    EXPECT_TRUE(blob.empty());
    // The bad file stays as it was. Writing a new key over it would turn a possibly repairable
    // problem into the loss of every existing blob.
    EXPECT_EQ(qvtest::get(key), "short");
}

TEST_F(Protect, UnprotectWithoutKeyFailsAndMakesNone) {
    std::string blob;
    ASSERT_TRUE(qvplat::protect_data("x", "d", blob));
    use_home("c");
    std::string out;
    EXPECT_FALSE(qvplat::unprotect_data(blob, out));
    // Only protecting may create a key; a fresh key could not open an existing blob anyway.
    EXPECT_FALSE(fs::exists(qvplat::protect_key_path()));
}

TEST_F(Protect, ThreadsRacingForTheFirstKeyShareOne) {
    // Sized before the threads start, so each thread writes to its own element and no reference
    // moves. If two threads each kept their own key, at least one blob would fail to open below.
    std::vector<std::string> blobs(8);
    std::vector<std::thread> ts;
    for (auto& b : blobs) ts.emplace_back([&b] { qvplat::protect_data("same", "d", b); });
    for (auto& t : ts) t.join();
    for (auto& b : blobs) {
        std::string out;
        ASSERT_TRUE(qvplat::unprotect_data(b, out));
        EXPECT_EQ(out, "same");
    }
}

TEST_F(Protect, OverlongDescriptionIsRefused) {
    std::string blob;
    // The limit is inclusive: one character over is refused, the exact maximum is accepted.
    EXPECT_FALSE(qvplat::protect_data("x", std::string(qvplat::protect_description_max + 1, 'd'), blob));
    EXPECT_TRUE(qvplat::protect_data("x", std::string(qvplat::protect_description_max, 'd'), blob));
}

TEST_F(Protect, FaultPointsMakeEitherSideFail) {
    std::string blob, out;
    ASSERT_TRUE(qvplat::protect_data("x", "d", blob));
    // A count of 1 fails a single call, and the retry with the same blob succeeds.
    qvplat::fault::set("protect.unprotect", 1);
    EXPECT_FALSE(qvplat::unprotect_data(blob, out));
    EXPECT_TRUE(qvplat::unprotect_data(blob, out));
    qvplat::fault::set("protect.protect", 1);
    std::string other;
    EXPECT_FALSE(qvplat::protect_data("x", "d", other));
    EXPECT_TRUE(other.empty());
    EXPECT_TRUE(qvplat::protect_data("x", "d", other));
}

}  // namespace
