// Program-name, program-path and sound-route checks.
#include "capture/validators.h"

#include <gtest/gtest.h>

#include <string>

#include "capture/game_lists.h"

namespace {

TEST(Validators, NotGamePrograms) {
    struct Case {
        std::string name;
        bool never_game;
    } cases[] = {
        {"quorvanehelper.exe", true}, {"Quorvane", true},     {"QUORVANE.EXE", true},  {"EXPLORER.EXE", true},
        {"obs64.exe", true},          {"explorer", false},    {"Quorvan.exe", false},  {"Demo.exe", false},
        {"", false},                  {"xexplorer.exe", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(qvcap::is_not_game_program(c.name), c.never_game) << c.name;
        EXPECT_EQ(qvcap::is_not_game_program(std::u16string(c.name.begin(), c.name.end())), c.never_game) << c.name;
    }
    for (auto n : qvcap::never_game_programs) EXPECT_TRUE(qvcap::is_not_game_program(n)) << n;
    EXPECT_EQ(qvcap::never_game_programs.size(), 35u);
    EXPECT_TRUE(qvcap::is_engine_window_class("cod black ops"));
    EXPECT_FALSE(qvcap::is_engine_window_class("ForegroundStaging"));
}

TEST(Validators, ExePaths) {
    struct Case {
        std::string path;
        bool ok;
    } cases[] = {
        {"C:\\a\\b.exe", true},
        {"\\\\srv\\x.EXE", true},
        {"C:\\x.exe", true},
        {"C:\\.exe", false},          // the file name is shorter than 5 bytes
        {"C:/a.exe", false},
        {"C:\\a\"b.exe", false},
        {"a.exe", false},             // 5 bytes in all
        {"C:\\a\\b.exe\t", false},
        {"C:\\a\\b.com", false},
        {"CC\\a\\b.exe", false},
        {"C:\\" + std::string(505, 'a') + ".exe", true},   // 512 bytes
        {"C:\\" + std::string(506, 'a') + ".exe", false},  // 513 bytes
    };
    for (const auto& c : cases) EXPECT_EQ(qvcap::is_exe_path(c.path), c.ok) << c.path;
}

TEST(Validators, RouteShapes) {
    struct Case {
        const char* text;
        bool ok;
    } cases[] = {
        {"1.2.3.4.5.6", true},
        {"01.22.3.4.5.66.0a1b2c3d", true},
        {"1.2.3.4.5", false},
        {"1.2.3.4.5.6.0a1b2c3d.1", false},
        {"1..3.4.5.6", false},
        {"1.2.3.4.5.6.", false},
        {"100.2.3.4.5.6", false},
        {"1.2.3.4.5.6.0A1B2C3D", false},
        {"1.2.3.4.5.6.0a1b2c3", false},
        {"1.2.3.4.5.x", false},
        {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(qvcap::is_route_shape(c.text), c.ok) << c.text;
}

}  // namespace
