#pragma once
// The fixed name lists behind game and anti-cheat detection. The tray's
// window list and the sender's checks use these same lists.
#include <array>
#include <string_view>

namespace qvcap {

// Anti-cheat services, queried in this order.
inline constexpr std::array<std::string_view, 13> anticheat_services = {
    "EasyAntiCheat_EOS", "EasyAntiCheat", "BEService", "vgc",       "FACEIT",   "FACEITService", "EAAntiCheatService",
    "ESEADriver2",       "mhyprot2",      "GameGuard", "xhunter1",  "PnkBstrA", "PnkBstrB",
};

// Window classes of game engines, compared without regard to case.
inline constexpr std::array<std::string_view, 16> engine_window_classes = {
    "UnrealWindow", "UnityWndClass",   "SDL_app",   "GLFW30",        "CryENGINE",            "Valve001",
    "SWT_Window0",  "LWJGL",           "RiotWindowClass", "RobloxApp", "CoD Black Ops",    "OsWindow",
    "FrostbiteWindowClass", "Respawn001", "GxWindowClass", "TankWindowClass",
};

// Programs that are never a game (shell, system, launchers, broadcasting),
// compared without regard to ASCII case. Names beginning with "Quorvane"
// (this system) are never a game either.
inline constexpr std::array<std::string_view, 35> never_game_programs = {
    "explorer.exe",        "svchost.exe",          "audiodg.exe",
    "dwm.exe",             "csrss.exe",            "winlogon.exe",
    "services.exe",        "lsass.exe",            "sihost.exe",
    "ShellExperienceHost.exe", "StartMenuExperienceHost.exe", "SearchHost.exe",
    "RuntimeBroker.exe",   "ApplicationFrameHost.exe", "SystemSettings.exe",
    "TextInputHost.exe",   "steam.exe",            "steamwebhelper.exe",
    "EpicGamesLauncher.exe", "EpicWebHelper.exe",  "Battle.net.exe",
    "RiotClientServices.exe", "RiotClientUx.exe",  "EADesktop.exe",
    "EALauncher.exe",      "Origin.exe",           "UbisoftConnect.exe",
    "upc.exe",             "GalaxyClient.exe",     "RobloxPlayerBeta.exe",
    "RobloxPlayerLauncher.exe", "XboxPcApp.exe",   "GamingServices.exe",
    "obs64.exe",           "obs32.exe",
};

// True when the class is one of the engine window classes (ASCII case ignored).
bool is_engine_window_class(std::string_view cls);

}  // namespace qvcap
