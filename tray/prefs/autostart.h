#pragma once
// Start with Windows: the value "Quorvane" in the current user's Run key,
// "\"<exe>\" --ui --background", offered only when the running executable is
// the installed copy (<per-user programs>/Quorvane/<executable name>). Every
// change runs under "runkey.lock", after the user's choice was written to
// "autostart-play.txt" and the old value appended to "run-key-backup.txt".
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace qv {

// The executable's file name in the installed copy and in Run values.
inline constexpr std::string_view exe_leaf_name = "quorvane";

struct RunValue {
    int state = 0;           // 0 absent, 1 a readable string, 2 anything else
    std::uint32_t type = 0;  // registry type number
    std::size_t length = 0;  // bytes, the terminating NUL included
    std::vector<std::uint8_t> data;
};

struct RunEntry {
    std::string key_path;    // under HKEY_CURRENT_USER; empty when not available
    std::string value_name;  // "Quorvane" when available

    bool available() const { return !key_path.empty(); }
    // The entry for a running executable: available when it is the installed copy.
    static RunEntry for_exe(const std::filesystem::path& exe);

    // kind: 0 off, 1 on, 2 toggle, 3 start-up check. 0 nothing changed, 1 the
    // value was written or deleted, 2 not available or failed.
    int apply(const std::filesystem::path& folder, std::u16string_view command, int kind) const;
};

RunEntry& autostart_entry();
// "\"<exe>\" --ui --background"
std::u16string run_command(const std::filesystem::path& exe);
int apply_autostart(int kind);
bool set_autostart(bool on);
bool autostart_on(const RunEntry& entry);
std::string autostart_json(const RunEntry& entry);

RunValue read_run_value(const RunEntry& entry);
// 0 no file, 1 on, 2 off, 3 unreadable.
int read_autostart_marker(const std::filesystem::path& path);
// One line "qvrk1\t<UTC time>\t<key>\t<name>\t<old value>\r\n" (the old value
// as "<type>\t<hex bytes>" or "absent\t"), appended and flushed.
bool append_run_backup(const std::filesystem::path& folder, const RunEntry& entry, const RunValue& old);
std::string run_backup_line(const RunEntry& entry, const RunValue& old);

// The Run value starts a copy of this program.
bool run_path_ok(std::u16string_view command);
std::u16string first_program_path(std::u16string_view command);
bool is_installed_copy(const std::filesystem::path& path);
std::filesystem::path installed_copy_path();

// The route "/api/autostart" (any method): (status, body).
std::string autostart_api(std::string_view method, std::string_view body, int& status);

}  // namespace qv
