/*
 * Checks which path known_folder_path gives as environment variables and a fault point change. The
 * tests set variables through an EnvGuard, ask for a folder and compare; an empty path is the
 * answer when a folder cannot be had. Local data comes from LOCALAPPDATA, then XDG_DATA_HOME, then
 * HOME, and the user's program folder lies below it.
 */
#include "platform/files/known_folders.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <optional>
#include <string>

#include "platform/fault.h"
#include "tests/support/env_guard.h"

namespace fs = std::filesystem;
using qvplat::KnownFolder;
using qvtest::EnvGuard;

TEST(KnownFolders, LocalAppDataComesFromTheEnvironmentInOrder) {
    struct Case {
        std::optional<std::string> local, xdg, home;
        std::string expected;
    };
    for (const Case& c : std::initializer_list<Case>{
             {"/la", "/xdg", "/home/u", "/la"},
             {std::nullopt, "/xdg", "/home/u", "/xdg"},
             {std::nullopt, "relative", "/home/u", "/home/u/.local/share"},
             {std::nullopt, std::nullopt, "/home/u", "/home/u/.local/share"},
             {"relative", "/xdg", "/home/u", ""},  // a set LOCALAPPDATA must be absolute
         }) {
        EnvGuard env;
        env.set("LOCALAPPDATA", c.local);
        env.set("XDG_DATA_HOME", c.xdg);
        env.set("HOME", c.home);
        EXPECT_EQ(qvplat::known_folder_path(KnownFolder::local_app_data), fs::path(c.expected));
        // The empty case is left out because an empty path joined with "Programs" would give the
        // relative path "Programs", not an empty one.
        if (!c.expected.empty()) {
            EXPECT_EQ(qvplat::known_folder_path(KnownFolder::user_program_files), fs::path(c.expected) / "Programs");
        }
    }
}

TEST(KnownFolders, OtherFolders) {
    EnvGuard env;
    env.set("HOME", "/home/u");
    // With these four cleared, the paths below must come from HOME or the built-in /tmp, not from
    // the machine running the test.
    env.set("APPDATA", std::nullopt);
    env.set("XDG_CONFIG_HOME", std::nullopt);
    env.set("XDG_DOWNLOAD_DIR", std::nullopt);
    env.set("TMPDIR", std::nullopt);
    EXPECT_EQ(qvplat::known_folder_path(KnownFolder::profile), fs::path("/home/u"));
    EXPECT_EQ(qvplat::known_folder_path(KnownFolder::roaming_app_data), fs::path("/home/u/.config"));
    EXPECT_EQ(qvplat::known_folder_path(KnownFolder::downloads), fs::path("/home/u/Downloads"));
    EXPECT_EQ(qvplat::known_folder_path(KnownFolder::temp), fs::path("/tmp"));
    env.set("APPDATA", "/roam");
    EXPECT_EQ(qvplat::known_folder_path(KnownFolder::roaming_app_data), fs::path("/roam"));
}

TEST(KnownFolders, FaultPointMakesAFolderUnavailable) {
    EnvGuard env;
    env.set("LOCALAPPDATA", "/la");
    qvplat::fault::set("known_folder.unavailable:local_app_data");
    EXPECT_TRUE(qvplat::known_folder_path(KnownFolder::local_app_data).empty());
    // The fault hits just the folder named after the colon: the program folder still resolves,
    // though its path is built on local app data.
    EXPECT_FALSE(qvplat::known_folder_path(KnownFolder::user_program_files).empty());
    // The checks above are EXPECTs, so this line is reached even when they fail and the fault does
    // not outlive the test.
    qvplat::fault::clear_all();
    EXPECT_EQ(qvplat::known_folder_path(KnownFolder::local_app_data), fs::path("/la"));
}
