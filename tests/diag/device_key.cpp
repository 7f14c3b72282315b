// The device key: made once, kept protected, replaced when unusable; the PC
// id derived from it.
#include <gtest/gtest.h>

#include "diag/hosted/device_key.h"
#include "link/pair_file.h"
#include "platform/fault.h"
#include "platform/keys/protect.h"
#include "tests/support/env_guard.h"
#include "tests/support/temp_dir.h"

namespace {

using namespace qvdiag;

// Each test gets its own temporary profile: both app-data variables point into a fresh directory,
// so device_key() and pc_id() keep their key file there. The tests tamper with that file through
// key_file() and call the two functions again to see how they recover. Injected faults are cleared
// after each test, since they would otherwise carry over to the next one.
class DeviceKey : public ::testing::Test {
protected:
    void SetUp() override {
        std::filesystem::create_directories(dir_.path / "local");
        env_.set("LOCALAPPDATA", (dir_.path / "local").string());
        env_.set("APPDATA", (dir_.path / "roaming").string());
    }
    void TearDown() override { qvplat::fault::clear_all(); }
    std::filesystem::path key_file() const { return dir_.path / "local/Quorvane/cloud-device.key"; }

    // Members are destroyed in reverse order, so the directory outlives env_, whose variables name
    // paths inside it.
    qvtest::TempDir dir_{"qv-devkey"};
    qvtest::EnvGuard env_;
};

bool is_lower_hex64(const std::string& s) {
    return s.size() == 64 && s.find_first_not_of("0123456789abcdef") == std::string::npos;
}

TEST_F(DeviceKey, MadeOnceProtectedAndStable) {
    const std::string key = device_key();
    // 32 bytes take 43 characters in unpadded URL-safe base64: 256 bits at 6 bits a character is
    // 42.7, rounded up.
    ASSERT_EQ(key.size(), 43u);
    EXPECT_EQ(key.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
              std::string::npos);
    const std::string stored = qvtest::get(key_file());
    EXPECT_EQ(stored.find(key), std::string::npos);  // never stored in the clear
    std::string plain, description;
    ASSERT_TRUE(qvplat::unprotect_data(stored, plain, &description));
    EXPECT_EQ(plain, key);
    EXPECT_EQ(description, "Quorvane pairing");
    // The second call must read the stored key back; making a new one each time would change the
    // PC id as well.
    EXPECT_EQ(device_key(), key);

    const std::string id = pc_id();
    EXPECT_TRUE(is_lower_hex64(id)) << id;
    EXPECT_EQ(id.find(key), std::string::npos);
    EXPECT_EQ(pc_id(), id);
    // With the key file gone a new key is made, so the id must change too. An id remembered from
    // the earlier calls would fail here.
    std::filesystem::remove(key_file());
    const std::string fresh = pc_id();
    EXPECT_TRUE(is_lower_hex64(fresh));
    EXPECT_NE(fresh, id);
}

TEST_F(DeviceKey, UnusableFileIsReplaced) {
    const std::string first = device_key();
    ASSERT_FALSE(first.empty());
    // One character too short and one too long. Both blobs unprotect properly, so only the length
    // can rule them out; comparing the first 43 characters shows that the longer one isn't just
    // cut to fit.
    for (const std::string& plain : {std::string(42, 'k'), std::string(44, 'k')}) {
        ASSERT_TRUE(qvlink::write_protected_file(key_file(), plain));
        const std::string key = device_key();
        EXPECT_EQ(key.size(), 43u);
        EXPECT_NE(key, plain.substr(0, 43));
    }
    // A blob made under another user's key cannot be opened here.
    const std::string mine = device_key();
    {
        qvtest::EnvGuard other;
        other.set("APPDATA", (dir_.path / "other-user").string());
        // The text has the right length, so the blob is unusable only because it was protected
        // under the other APPDATA. The block ends before device_key() runs again.
        ASSERT_TRUE(qvlink::write_protected_file(key_file(), std::string(43, 'o')));
    }
    const std::string replaced = device_key();
    EXPECT_EQ(replaced.size(), 43u);
    EXPECT_NE(replaced, std::string(43, 'o'));
    EXPECT_NE(replaced, mine);
}

TEST_F(DeviceKey, NoRandomNoFileNoId) {
    qvplat::fault::set("random.bytes");
    EXPECT_EQ(device_key(), "");
    EXPECT_EQ(pc_id(), "");
    EXPECT_FALSE(std::filesystem::exists(key_file()));
    qvplat::fault::clear("random.bytes");
    // Random bytes work again here, so a key can be made but not protected. It must then be given
    // up: no id, and no file holding it in another form.
    qvplat::fault::set("protect.protect");
    EXPECT_EQ(pc_id(), "");
    EXPECT_FALSE(std::filesystem::exists(key_file()));
}

}  // namespace
