// Program-name, program-path and sound-route checks.
#include "capture/validators.h"

#include <gtest/gtest.h>

#include <cctype>
#include <set>
#include <string>
#include <vector>

#include "capture/game_lists.h"

namespace {

// Runs the checks for program names, window classes, program paths and sound routes over tables of
// inputs with their expected answers. The two list tests try each entry in several letter cases,
// then a slightly changed form that must be refused, and finally compare the program's list with
// the one typed out here. Most failures print the input, so a broken row can be found from the
// output.
TEST(Validators, NotGamePrograms) {
    struct Case {
        std::string name;
        bool never_game;
    } cases[] = {
        {"quorvanehelper.exe", true}, {"Quorvane", true},     {"QUORVANE.EXE", true},  {"EXPLORER.EXE", true},
        {"obs64.exe", true},          {"explorer", false},    {"Quorvan.exe", false},  {"Demo.exe", false},
        {"", false},                  {"xexplorer.exe", false},
    };
    // "Quorvane" counts with or without its extension, while "explorer" needs ".exe".
    // "xexplorer.exe" shows that a listed name at the end of a longer one is not enough.
    for (const auto& c : cases) {
        EXPECT_EQ(qvcap::is_not_game_program(c.name), c.never_game) << c.name;
        // Widening char by char gives correct UTF-16 because the names are plain ASCII.
        EXPECT_EQ(qvcap::is_not_game_program(std::u16string(c.name.begin(), c.name.end())), c.never_game) << c.name;
    }
}

std::string upper(std::string s) {
    // The cast to unsigned char is needed because std::toupper is undefined for negative values
    // other than EOF.
    for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

std::string lower(std::string s) {
    for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// The lists typed out here, not read from the code: a name dropped, misspelt
// or added there shows.
TEST(Validators, NeverGameProgramList) {
    const std::vector<std::string> names{
        "explorer.exe", "svchost.exe", "audiodg.exe", "dwm.exe", "csrss.exe", "winlogon.exe", "services.exe",
        "lsass.exe", "sihost.exe", "ShellExperienceHost.exe", "StartMenuExperienceHost.exe", "SearchHost.exe",
        "RuntimeBroker.exe", "ApplicationFrameHost.exe", "SystemSettings.exe", "TextInputHost.exe", "steam.exe",
        "steamwebhelper.exe", "EpicGamesLauncher.exe", "EpicWebHelper.exe", "Battle.net.exe",
        "RiotClientServices.exe", "RiotClientUx.exe", "EADesktop.exe", "EALauncher.exe", "Origin.exe",
        "UbisoftConnect.exe", "upc.exe", "GalaxyClient.exe", "RobloxPlayerBeta.exe", "RobloxPlayerLauncher.exe",
        "XboxPcApp.exe", "GamingServices.exe", "obs64.exe", "obs32.exe"};
    for (const auto& n : names) {
        for (const std::string& form : {n, upper(n), lower(n)})
            EXPECT_TRUE(qvcap::is_not_game_program(form)) << form;
        // "explorer.ex" must fail, which rules out a check that accepts the mere beginning of a
        // listed name.
        EXPECT_FALSE(qvcap::is_not_game_program(n.substr(0, n.size() - 1))) << "a name cut short is another program";
    }
    // Comparing as sets finds missing and extra names alike and ignores order and repeats.
    // Spelling is compared exactly, letter case included.
    EXPECT_EQ(std::set<std::string>(qvcap::never_game_programs.begin(), qvcap::never_game_programs.end()),
              std::set<std::string>(names.begin(), names.end()));
}

TEST(Validators, EngineWindowClassList) {
    const std::vector<std::string> classes{
        "UnrealWindow", "UnityWndClass", "SDL_app", "GLFW30", "CryENGINE", "Valve001", "SWT_Window0", "LWJGL",
        "RiotWindowClass", "RobloxApp", "CoD Black Ops", "OsWindow", "FrostbiteWindowClass", "Respawn001",
        "GxWindowClass", "TankWindowClass"};
    for (const auto& c : classes) {
        for (const std::string& form : {c, upper(c), lower(c)})
            EXPECT_TRUE(qvcap::is_engine_window_class(form)) << form;
        // One letter more must fail, so a class that only starts with a listed name is not
        // accepted.
        EXPECT_FALSE(qvcap::is_engine_window_class(c + "X")) << c;
    }
    EXPECT_FALSE(qvcap::is_engine_window_class("ForegroundStaging"));
    EXPECT_EQ(std::set<std::string>(qvcap::engine_window_classes.begin(), qvcap::engine_window_classes.end()),
              std::set<std::string>(classes.begin(), classes.end()));
}

TEST(Validators, ExePaths) {
    // The accepted rows start with a drive letter, colon and backslash, or with two backslashes,
    // and end in ".exe" in either case. The length rows sit on both sides of the limit: 3 + 505 +
    // 4 = 512 bytes pass and one more fails. "x.exe" is just long enough as a file name.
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

// A route is six numbers of one or two digits joined by dots, with an optional seventh part of
// eight lower-case hex digits. Leading zeros pass, as in "01", but "100" has a digit too many.
// Empty parts, a trailing dot, an eighth part, capital hex letters and seven hex digits are
// refused.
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
