/*
 * Switches the sign-in start entry on or off and checks it at start-up. autostart_api and
 * set_autostart reach RunEntry::apply through apply_autostart; status replies read the registry
 * afresh instead of keeping a copy. The order inside apply matters: take the lock, read the saved
 * choice and the present value, decide, save the choice, append the backup, and only then write or
 * delete. A step that fails ends the call, so the registry is not touched before its backup line
 * is flushed. Only the start-up check parses the command it finds, to leave another program's
 * value alone.
 */
#include "tray/prefs/autostart.h"

#include <cstdio>

#include "common/files/atomic_write.h"
#include "common/files/data_folder.h"
#include "common/bytes/hex.h"
#include "common/json/json_fields.h"
#include "common/files/lock_file.h"
#include "common/text/text.h"
#include "platform/system/clock.h"
#include "platform/files/files.h"
#include "platform/files/known_folders.h"
#include "platform/process/own_exe.h"
#include "platform/system/registry.h"
#include "tray/tray_print.h"

namespace qv {

namespace fs = std::filesystem;
using qvplat::Err;

namespace {

constexpr std::string_view run_key = "Software\\Microsoft\\Windows\\CurrentVersion\\Run";

void say(std::string_view what) { tray_print_err("Start with Windows: " + std::string(what) + "\n"); }

// Puts the low byte first and ends with a NUL unit, the form of a string value in the registry:
// "A" becomes 41 00 00 00. apply compares these bytes with the stored ones to see whether a write
// is needed.
std::vector<std::uint8_t> utf16le_with_nul(std::u16string_view text) {
    std::vector<std::uint8_t> bytes;
    bytes.reserve((text.size() + 1) * 2);
    for (const char16_t c : text) {
        bytes.push_back(static_cast<std::uint8_t>(c & 0xFF));
        bytes.push_back(static_cast<std::uint8_t>(c >> 8));
    }
    bytes.push_back(0);
    bytes.push_back(0);
    return bytes;
}

bool is_blank(char16_t c) { return c == u' ' || c == u'\t'; }

// The name must not be empty, since back() on an empty view is undefined; run_path_ok tests that
// first.
bool ends_badly(std::u16string_view name) { return name.back() == u'.' || name.back() == u' '; }

}  // namespace

fs::path installed_copy_path() {
    const fs::path base = qvplat::known_folder_path(qvplat::KnownFolder::user_program_files);
    if (base.empty()) return {};
    return base / "Quorvane" / std::string(exe_leaf_name);
}

bool is_installed_copy(const fs::path& path) {
    const fs::path installed = installed_copy_path();
    // Two empty paths would compare equal, so an unknown program folder has to be ruled out before
    // the comparison.
    return !path.empty() && !installed.empty() && equals_nocase(path.string(), installed.string());
}

// For another executable both strings stay empty, and available() goes by the empty key_path.
RunEntry RunEntry::for_exe(const fs::path& exe) {
    RunEntry e;
    if (!exe.empty() && is_installed_copy(exe)) {
        e.key_path = std::string(run_key);
        e.value_name = "Quorvane";
    }
    return e;
}

RunEntry& autostart_entry() {
    static RunEntry entry = RunEntry::for_exe(qvplat::own_exe_path());
    return entry;
}

std::u16string run_command(const fs::path& exe) { return u"\"" + to_utf16(exe.string()) + u"\" --ui --background"; }

// A quoted path runs to the next quote, an unquoted one to the first blank. The result is empty
// for a blank command, a missing closing quote, or text glued to that quote: "/a/b" --ui in quotes
// gives /a/b, but "/a/b"x gives nothing.
std::u16string first_program_path(std::u16string_view command) {
    std::size_t i = 0;
    while (i < command.size() && is_blank(command[i])) ++i;
    if (i == command.size()) return {};
    if (command[i] != u'"') {
        std::size_t end = i;
        while (end < command.size() && !is_blank(command[end])) ++end;
        return std::u16string(command.substr(i, end - i));
    }
    const std::size_t close = command.find(u'"', i + 1);
    if (close == std::u16string_view::npos) return {};
    if (close + 1 < command.size() && !is_blank(command[close + 1])) return {};
    return std::u16string(command.substr(i + 1, close - i - 1));
}

// The rule on the native form: an absolute path of non-empty names, none
// ending in '.' or a blank, no forbidden character, the executable's name
// last, and either one of the known development folder names on the way or
// the installed copy itself.
bool run_path_ok(std::u16string_view command) {
    const std::u16string path = first_program_path(command);
    if (path.size() < 4 || path[0] != u'/') return false;
    // A percent sign is refused too, so a path that relies on an environment variable doesn't
    // pass.
    if (path.find_first_of(u"%:\"<>|?*\t\r\n") != std::u16string::npos) return false;
    bool known_folder_name = false;
    std::size_t start = 1;
    std::u16string last;
    // Walks the names between slashes. "/opt/Quorvane/quorvane" yields opt and Quorvane as folders
    // and quorvane as the last name; a double or trailing slash yields an empty name and fails.
    for (;;) {
        const std::size_t slash = path.find(u'/', start);
        const std::u16string_view name = std::u16string_view(path).substr(
            start, slash == std::u16string::npos ? std::u16string::npos : slash - start);
        if (name.empty() || ends_badly(name)) return false;
        if (slash == std::u16string::npos) {
            last = name;
            break;
        }
        const std::string folder = to_utf8(name);
        for (std::string_view known : {"Quorvane", "quorvane-receiver", "qv-builds", "lan-capture-test"})
            known_folder_name = known_folder_name || equals_nocase(folder, known);
        start = slash + 1;
    }
    if (!equals_nocase(to_utf8(std::u16string_view(last)), exe_leaf_name)) return false;
    return known_folder_name || is_installed_copy(fs::path(to_utf8(std::u16string_view(path))));
}

RunValue read_run_value(const RunEntry& entry) {
    RunValue v;
    qvplat::RegValue raw;
    const Err e = qvplat::reg_read(qvplat::RegRoot::current_user, entry.key_path, entry.value_name, raw);
    if (e == Err::file_not_found || e == Err::path_not_found) return v;
    // Set before the checks below, so each early return from here on reports a value that exists
    // but can't be used.
    v.state = 2;
    if (e != Err::ok) return v;
    if (raw.data.size() > 8192 || raw.data.size() % 2 != 0) return v;
    v.type = static_cast<std::uint32_t>(raw.type);
    v.length = raw.data.size();
    v.data = raw.data;
    const bool string_type = raw.type == qvplat::RegType::sz || raw.type == qvplat::RegType::expand_sz;
    if (!string_type || v.length < 2) return v;
    const std::size_t units = v.length / 2;
    for (std::size_t i = 0; i < units; ++i) {
        const bool nul = raw.data[2 * i] == 0 && raw.data[2 * i + 1] == 0;
        // The NUL must be the last unit and the only one. 41 00 00 00 passes; a value without a
        // terminator or with a NUL in the middle keeps state 2.
        if (nul != (i + 1 == units)) return v;
    }
    v.state = 1;
    return v;
}

// A value in state 2 counts as off here. available() comes first, so an empty key path is not
// looked up.
bool autostart_on(const RunEntry& entry) { return entry.available() && read_run_value(entry).state == 1; }

std::string autostart_json(const RunEntry& entry) {
    return std::string("{\"on\":") + (autostart_on(entry) ? "1" : "0") +
           ",\"available\":" + (entry.available() ? "1" : "0") + "}";
}

int read_autostart_marker(const fs::path& path) {
    qvplat::File f;
    const Err e = qvplat::open_file(path, {qvplat::file_access::read, qvplat::file_share::read,
                                           qvplat::Disposition::open_existing, 0},
                                    f);
    if (e == Err::file_not_found || e == Err::path_not_found) return 0;
    if (e != Err::ok) return 3;
    char buffer[32];
    std::size_t got = 0;
    if (f.read(buffer, sizeof buffer, got) != Err::ok) return 3;
    const std::string_view text(buffer, got);
    // The whole content must match. The buffer is larger than the longest accepted text, so a file
    // with more behind it can't pass as a match; an empty file gives 3.
    if (text == "on\r\n" || text == "on" || text == "on (first run)\r\n" || text == "on (first run)") return 1;
    if (text == "off\r\n" || text == "off") return 2;
    return 3;
}

std::string run_backup_line(const RunEntry& entry, const RunValue& old) {
    const qvplat::SystemTime t = qvplat::utc_time();
    char stamp[40];
    std::snprintf(stamp, sizeof stamp, "%04u-%02u-%02uT%02u:%02u:%02u.%03uZ", unsigned(t.year), unsigned(t.month),
                  unsigned(t.day), unsigned(t.hour), unsigned(t.minute), unsigned(t.second),
                  unsigned(t.milliseconds));
    std::string line = "qvrk1\t" + std::string(stamp) + "\t" + entry.key_path + "\t" + entry.value_name + "\t";
    // Both forms fill two tab-separated fields, so lines split alike: type 1 with bytes 41 00 00
    // 00 gives "1", tab, "41000000"; an absent value gives "absent", tab and an empty field.
    if (old.state == 0) {
        line += "absent\t";
    } else {
        line += std::to_string(old.type) + "\t" + hex_lower(old.data.data(), old.data.size());
    }
    return line + "\r\n";
}

bool append_run_backup(const fs::path& folder, const RunEntry& entry, const RunValue& old) {
    if (entry.key_path.empty() || entry.value_name.empty()) return false;
    const std::string line = run_backup_line(entry, old);
    qvplat::File f;
    if (qvplat::open_file(folder / "run-key-backup.txt", {qvplat::file_access::append, qvplat::file_share::read,
                                                          qvplat::Disposition::open_always, 0},
                          f) != Err::ok)
        return false;
    std::size_t written = 0;
    // A short write counts as failure, because apply takes true as leave to change the registry.
    if (f.write(line, written) != Err::ok || written != line.size()) return false;
    return f.flush() == Err::ok;
}

int RunEntry::apply(const fs::path& folder, std::u16string_view command, int kind) const {
    if (!available() || command.empty()) return 2;
    LockFile lock = open_lock_file(folder, "runkey.lock", 500);
    if (!lock.held()) {
        say(lock.busy() ? "busy" : lock.denied() ? "denied" : "path");
        return 2;
    }
    const fs::path marker_path = folder / "autostart-play.txt";
    const int marker = read_autostart_marker(marker_path);
    const RunValue current = read_run_value(*this);
    if (current.state == 2) {
        say("Run value unreadable");
        return 2;
    }
    const bool present = current.state == 1;
    // Toggle goes by what the registry holds now, not by the saved choice. Kind 3 starts as off
    // here and is decided below.
    bool want_on = kind == 1 || (kind == 2 && !present);
    std::string marker_text;
    if (kind == 3) {
        if (marker == 3) {
            say("choice marker unreadable");
            return 2;
        }
        // The start-up check never creates a value; it only refreshes or removes one that is
        // there.
        if (!present) return 0;
        std::u16string text;
        // Stops before the terminating NUL: 4 bytes give one character, 2 bytes give none.
        for (std::size_t i = 0; i + 3 < current.data.size(); i += 2)
            text += static_cast<char16_t>(current.data[i] | (current.data[i + 1] << 8));
        if (!run_path_ok(text)) {
            tray_print_err("Start with Windows: leaving an unrelated Run value in place\n");
            return 0;
        }
        // Without a choice file the value stays and is brought up to date; only a saved "off"
        // removes it.
        want_on = marker != 2;
    } else {
        marker_text = want_on ? "on\r\n" : "off\r\n";
    }
    const std::vector<std::uint8_t> wanted = utf16le_with_nul(command);
    // The same limit as in read_run_value: a longer value would read back as unreadable. Tested
    // before the choice is saved, so a refusal leaves that file as it was.
    if (want_on && wanted.size() > 8192) {
        say("command too long");
        return 2;
    }
    // The text is empty for the start-up check, which follows the saved choice and must not
    // overwrite it.
    if (!marker_text.empty() && !atomic_write_unique(marker_path, marker_text)) {
        say("could not save choice marker");
        return 2;
    }
    // The type counts as well: the same bytes stored as expand_sz are written again as sz.
    const bool same = present && current.type == static_cast<std::uint32_t>(qvplat::RegType::sz) &&
                      current.data == wanted;
    if ((want_on && same) || (!want_on && !present)) return 0;
    if (!append_run_backup(folder, *this, current)) {
        say("could not append Run backup");
        return 2;
    }
    Err e;
    if (want_on) {
        qvplat::RegValue value;
        value.type = qvplat::RegType::sz;
        value.data = wanted;
        e = qvplat::reg_write(qvplat::RegRoot::current_user, key_path, value_name, value);
    } else {
        e = qvplat::reg_delete_value(qvplat::RegRoot::current_user, key_path, value_name);
        // A value that vanished since it was read is already in the wanted state.
        if (e == Err::file_not_found || e == Err::path_not_found) e = Err::ok;
    }
    if (e != Err::ok) {
        say("registry update failed");
        return 2;
    }
    return 1;
}

int apply_autostart(int kind) {
    const RunEntry& entry = autostart_entry();
    if (!entry.available()) return 2;
    return entry.apply(data_folder(), run_command(qvplat::own_exe_path()), kind);
}

// Result 0 is success too: the value was already as asked.
bool set_autostart(bool on) { return apply_autostart(on ? 1 : 0) != 2; }

std::string autostart_api(std::string_view method, std::string_view body, int& status) {
    if (method == "POST") {
        const std::int64_t on = json_field_int(body, "on");
        if (on != 0 && on != 1) {
            status = 400;
            return "{\"error\":\"on\"}";
        }
        // Answers 500 for each way apply can fail, a busy lock or an unsaved choice file included,
        // not just for the registry.
        if (!set_autostart(on == 1)) {
            status = 500;
            return "{\"error\":\"registry\"}";
        }
    }
    // Other methods change nothing and land here directly; after a POST the reply shows what the
    // registry holds now.
    status = 200;
    return autostart_json(autostart_entry());
}

}  // namespace qv
