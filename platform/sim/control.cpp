/*
 * Changes a simulated machine that is stored as JSON files in a folder, and carries its scripted
 * input and its journal. Window, process, service and device edits run as a lambda inside update
 * or update_sections; the lambda alters the section in place and reports its own outcome through a
 * captured Err. New entries are rendered through to_json, so they have the same shape as those in
 * machine.json. Inbox and journal use JSON lines files under the folder, or two in-process lists
 * under one mutex when folder() gives none. TempMachine wraps this for one scope: it writes a
 * fresh folder, points QUORVANE_SIM at it, and on destruction kills the processes started with
 * that value before it deletes the folder.
 */
#include "platform/sim/control.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>

#include "platform/ascii.h"
#include "platform/system/standin_cpu.h"
#include "platform/unique_fd.h"

namespace qvplat::sim {
namespace fs = std::filesystem;

namespace {

// A missing or wrongly typed list is replaced by an empty array, so callers can search and append
// without checking first. The result refers into sec: assigning to it changes the section itself.
Json& list_in(Json& sec, const char* key) {
    if (!sec.contains(key) || !sec[key].is_array()) sec[key] = Json::array();
    return sec[key];
}

// 0 stands for "no usable handle": a non-object, a missing key, a negative number and a string all
// give it. add_window refuses handle 0, so an entry it wrote never reads back as 0.
std::uint64_t hwnd_of(const Json& w) {
    return w.is_object() && w.contains("hwnd") && w["hwnd"].is_number_unsigned() ? w["hwnd"].get<std::uint64_t>() : 0;
}

// Used on processes, windows and audio sessions alike, since all three store their process under
// "pid". 0 means there is no usable id.
std::uint32_t pid_of(const Json& p) {
    return p.is_object() && p.contains("pid") && p["pid"].is_number_unsigned() ? p["pid"].get<std::uint32_t>() : 0;
}

// One member of a machine rendered through to_json, for reuse of its format.
Json as_json(const Window& w) {
    // The window goes through a throwaway Machine so that the keys and defaults are decided in
    // to_json alone; a field added there appears here too.
    Machine m;
    m.windows.push_back(w);
    return to_json(m)["windows"][0];
}

Json as_json(const Process& p) {
    Machine m;
    m.processes.push_back(p);
    return to_json(m)["processes"][0];
}

// which picks the member to fill and is also the key read back, so it must be "render" or
// "capture", the two endpoint lists to_json writes under "audio".
Json endpoints_json(const std::vector<Endpoint>& eps, const char* which) {
    Machine m;
    (std::string(which) == "render" ? m.render : m.capture) = eps;
    return to_json(m)["audio"][which];
}

// The channel name becomes a file name under inbox/, so dots, slashes and capitals are refused and
// the length must be 1 to 64. "gui-42" passes; "Gui" and "../x" do not.
bool valid_channel(std::string_view c) {
    if (c.empty() || c.size() > 64) return false;
    for (char ch : c)
        if (!((ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') || ch == '_' || ch == '-')) return false;
    return true;
}

// Guards both lists below, which replace journal.jsonl and the inbox files when there is no
// machine folder. They belong to this process alone, so other processes do not see their entries.
std::mutex g_mem_mu;
std::vector<Json> g_mem_journal;
// Pairs of channel and item for every channel in one list, in the order pushed; a take scans from
// the front, which keeps first in, first out within a channel.
std::vector<std::pair<std::string, Json>> g_mem_inbox;

}  // namespace

Err write_machine(const fs::path& folder, const Machine& m) { return write_machine_document(folder, to_json(m)); }

// Old run-time files go first and the new machine.json is put in place last. The document is
// checked for being an object before the folder is touched, so a refused document leaves an
// earlier machine as it was.
Err write_machine_document(const fs::path& folder, const Json& doc) {
    if (!doc.is_object()) return Err::invalid_parameter;
    std::error_code ec;
    fs::create_directories(folder / "state", ec);
    if (!ec) fs::create_directories(folder / "inbox", ec);
    if (ec) return err_from_errno(ec.value());
    // A fresh machine: no run-time state, no unread scripted input and no
    // journal lines from an earlier run.
    for (auto& entry : fs::directory_iterator(folder / "state", ec)) {
        // Files with other extensions in state/ are left alone.
        if (entry.path().extension() == ".json") fs::remove(entry.path(), ec);
    }
    for (auto& entry : fs::directory_iterator(folder / "inbox", ec)) {
        if (entry.path().extension() == ".jsonl") fs::remove(entry.path(), ec);
    }
    fs::remove(folder / "journal.jsonl", ec);
    // The document is written beside its final name, because a rename within one folder replaces
    // the old file in one step: a reader finds the old document or the new one, not half of one.
    fs::path tmp = folder / "machine.json.tmp";
    {
        std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
        // With the replace handler, text that is not valid UTF-8 is written with U+FFFD; the
        // default handler would throw.
        out << doc.dump(1, ' ', false, Json::error_handler_t::replace) << "\n";
        if (!out) return Err::io_error;
    }
    // The block above has closed the stream by now, so its buffered text has been handed over
    // before the file takes its final name.
    fs::rename(tmp, folder / "machine.json", ec);
    if (ec) return err_from_errno(ec.value());
    return Err::ok;
}

// A constructor cannot return an Err, so failing to create or fill the folder aborts the program.
// The variable is set last, when the folder already holds a full machine.
TempMachine::TempMachine(const Machine& m) {
    // The old value is copied at once, since the setenv below may invalidate the pointer getenv
    // returned. An unset variable leaves previous_ empty, which is different from a variable set
    // to an empty string.
    const char* prev = std::getenv("QUORVANE_SIM");
    if (prev != nullptr) previous_ = std::string(prev);
    std::string tmpl = (fs::temp_directory_path() / "qv-sim-XXXXXX").string();
    // mkdtemp overwrites the six X characters in place and needs a terminated, writable buffer,
    // hence the copy with its own final zero.
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    if (::mkdtemp(buf.data()) == nullptr) std::abort();
    folder_ = fs::path(buf.data());
    if (write_machine(folder_, m) != Err::ok) std::abort();
    ::setenv("QUORVANE_SIM", folder_.c_str(), 1);
}

namespace {

// Ends every process still running on the machine in `folder` (found by the
// QUORVANE_SIM value it was started with). A machine that goes away takes its
// processes with it: a sender a killed tray left behind would otherwise keep
// dialling a peer that is gone, for as long as the host runs.
void end_processes_of(const fs::path& folder) {
    // The whole "NAME=value" text is compared, so a folder whose path merely starts with this one
    // does not match.
    const std::string wanted = "QUORVANE_SIM=" + folder.string();
    const pid_t self = ::getpid();
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/proc", ec)) {
        const std::string name = entry.path().filename().string();
        // /proc also holds entries such as "self" and "meminfo"; a name made of digits alone is a
        // process.
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        const pid_t pid = static_cast<pid_t>(std::strtol(name.c_str(), nullptr, 10));
        if (pid == self) continue;
        // environ holds the variables a process was started with, separated by zero bytes. If it
        // cannot be opened, because the process has ended or belongs to another user, the loop
        // below reads nothing and the process is passed over.
        std::ifstream env(entry.path() / "environ", std::ios::binary);
        std::string var;
        while (std::getline(env, var, '\0')) {
            if (var == wanted) {
                ::kill(pid, SIGKILL);
                break;
            }
        }
    }
}

}  // namespace

TempMachine::~TempMachine() {
    // This must come before remove_all: a process still running could write into the folder while
    // it is being deleted.
    end_processes_of(folder_);
    // Objects that overlap must be destroyed in the reverse order of their creation, or an outer
    // folder's name is restored too late or over a newer one.
    if (previous_)
        ::setenv("QUORVANE_SIM", previous_->c_str(), 1);
    else
        ::unsetenv("QUORVANE_SIM");
    std::error_code ec;
    fs::remove_all(folder_, ec);
}

// The list order is the z-order with the topmost window first, so on_top inserts at the front and
// otherwise the window goes to the back. A handle already in the list gives already_exists and
// changes nothing.
Err add_window(const Window& w, bool on_top) {
    if (w.hwnd == 0) return Err::invalid_parameter;
    Err result = Err::ok;
    Err io = update("desktop", [&](Json& sec) {
        Json& list = list_in(sec, "windows");
        for (auto& e : list)
            if (hwnd_of(e) == w.hwnd) result = Err::already_exists;
        if (result != Err::ok) return;
        if (on_top)
            list.insert(list.begin(), as_json(w));
        else
            list.push_back(as_json(w));
    });
    // An error from update outranks the lambda's answer. The other edits that return both follow
    // the same pattern.
    return io != Err::ok ? io : result;
}

// The result starts as file_not_found and turns to ok on a match. The entry is replaced whole at
// its old position, so the z-order stays and the caller must fill in every field, not just the
// changed ones.
Err update_window(const Window& w) {
    Err result = Err::file_not_found;
    Err io = update("desktop", [&](Json& sec) {
        for (auto& e : list_in(sec, "windows"))
            if (hwnd_of(e) == w.hwnd) {
                e = as_json(w);
                result = Err::ok;
            }
    });
    return io != Err::ok ? io : result;
}

Err close_window(std::uint64_t hwnd) {
    Err result = Err::file_not_found;
    Err io = update("desktop", [&](Json& sec) {
        Json& list = list_in(sec, "windows");
        for (std::size_t i = 0; i < list.size(); ++i)
            if (hwnd_of(list[i]) == hwnd) {
                list.erase(i);
                result = Err::ok;
                break;
            }
        // This check runs whether or not the window was in the list, so a foreground value left
        // pointing at a missing window is cleared too, while the result remains file_not_found.
        if (sec.contains("foreground") && sec["foreground"].is_number_unsigned() &&
            sec["foreground"].get<std::uint64_t>() == hwnd)
            sec["foreground"] = 0;
    });
    return io != Err::ok ? io : result;
}

Err set_foreground(std::uint64_t hwnd) {
    // 0 needs no matching window and starts as ok; any other handle has to be found in the list
    // before "foreground" is written.
    Err result = hwnd == 0 ? Err::ok : Err::file_not_found;
    Err io = update("desktop", [&](Json& sec) {
        for (auto& e : list_in(sec, "windows"))
            if (hwnd != 0 && hwnd_of(e) == hwnd) result = Err::ok;
        if (result == Err::ok) sec["foreground"] = hwnd;
    });
    return io != Err::ok ? io : result;
}

Err raise_window(std::uint64_t hwnd) {
    Err result = Err::file_not_found;
    Err io = update("desktop", [&](Json& sec) {
        Json& list = list_in(sec, "windows");
        for (std::size_t i = 0; i < list.size(); ++i)
            if (hwnd_of(list[i]) == hwnd) {
                // A copy is needed because the erase destroys the entry. With windows A, B, C,
                // raising C gives C, A, B: the others keep their relative order.
                Json w = list[i];
                list.erase(i);
                list.insert(list.begin(), w);
                result = Err::ok;
                break;
            }
    });
    return io != Err::ok ? io : result;
}

// Pid 0 is refused because pid_of uses it for "none". The parent is not checked, so a process may
// name one that is not in the list.
Err start_process(const Process& p) {
    if (p.pid == 0) return Err::invalid_parameter;
    Err result = Err::ok;
    Err io = update("processes", [&](Json& sec) {
        Json& list = list_in(sec, "processes");
        for (auto& e : list)
            if (pid_of(e) == p.pid) result = Err::already_exists;
        if (result == Err::ok) list.push_back(as_json(p));
    });
    return io != Err::ok ? io : result;
}

Err end_process(std::uint32_t pid) {
    // The process, its windows and its audio sessions go in one step: no
    // reader sees a window or session whose process has already ended.
    Err result = Err::file_not_found;
    // docs follows the order of the names given here: 0 is processes, 1 is desktop, 2 is devices.
    // Changing one means changing the other.
    Err io = update_sections({"processes", "desktop", "devices"}, [&](std::vector<Json>& docs) {
        Json& procs = list_in(docs[0], "processes");
        for (std::size_t i = 0; i < procs.size(); ++i)
            if (pid_of(procs[i]) == pid) {
                procs.erase(i);
                result = Err::ok;
                break;
            }
        // An unknown pid stops here, before any window or session is looked at.
        if (result != Err::ok) return;
        Json& desk = docs[1];
        Json& windows = list_in(desk, "windows");
        // Survivors are collected in a new array and swapped in afterwards, which avoids erasing
        // from a list while walking it and keeps the z-order.
        Json kept = Json::array();
        const std::uint64_t fg = desk.contains("foreground") && desk["foreground"].is_number_unsigned()
                                     ? desk["foreground"].get<std::uint64_t>()
                                     : 0;
        for (auto& w : windows) {
            if (pid_of(w) == pid) {
                // The foreground is cleared to 0 rather than passed to the next window; a caller
                // that wants another one must call set_foreground.
                if (hwnd_of(w) == fg) desk["foreground"] = 0;
                continue;
            }
            kept.push_back(w);
        }
        windows = kept;
        Json& dev = docs[2];
        // Without an audio object there are no sessions to end, and the process and windows are
        // already dealt with.
        if (!dev.contains("audio") || !dev["audio"].is_object()) return;
        Json& sessions = list_in(dev["audio"], "sessions");
        Json live = Json::array();
        for (auto& a : sessions)
            if (pid_of(a) != pid) live.push_back(a);
        sessions = live;
    });
    return io != Err::ok ? io : result;
}

// Names match without regard to ASCII case, so setting "foo" changes an existing "Foo" and keeps
// its spelling. Only "state" is overwritten; fault flags set earlier stay.
Err set_service(std::string_view name, ServiceState state) {
    if (name.empty()) return Err::invalid_parameter;
    return update("services", [&](Json& sec) {
        // A missing services object is created with its manager available, so the service added
        // below can be reached.
        if (!sec.contains("services") || !sec["services"].is_object())
            sec["services"] = Json{{"manager", "ok"}, {"list", Json::array()}};
        Json& list = list_in(sec["services"], "list");
        for (auto& e : list)
            if (e.is_object() && e.contains("name") && e["name"].is_string() &&
                ascii_iequal(e["name"].get<std::string>(), name)) {
                e["state"] = service_state_name(state);
                return;
            }
        list.push_back(Json{{"name", std::string(name)}, {"state", service_state_name(state)}});
    });
}

// Unlike set_service this does not create anything: an unknown name gives file_not_found. Both
// flags are written each time, so passing false twice clears the faults.
Err set_service_faults(std::string_view name, bool open_denied, bool query_fails) {
    Err result = Err::file_not_found;
    Err io = update("services", [&](Json& sec) {
        if (!sec.contains("services") || !sec["services"].is_object()) return;
        for (auto& e : list_in(sec["services"], "list"))
            if (e.is_object() && e.contains("name") && e["name"].is_string() &&
                ascii_iequal(e["name"].get<std::string>(), name)) {
                e["open_denied"] = open_denied;
                e["query_fails"] = query_fails;
                result = Err::ok;
            }
    });
    return io != Err::ok ? io : result;
}

Err remove_service(std::string_view name) {
    Err result = Err::file_not_found;
    Err io = update("services", [&](Json& sec) {
        if (!sec.contains("services") || !sec["services"].is_object()) return;
        Json& list = list_in(sec["services"], "list");
        // The list is rebuilt without the matches, so entries that differ only in ASCII case all
        // go in one call.
        Json kept = Json::array();
        for (auto& e : list) {
            if (e.is_object() && e.contains("name") && e["name"].is_string() &&
                ascii_iequal(e["name"].get<std::string>(), name)) {
                result = Err::ok;
                continue;
            }
            kept.push_back(e);
        }
        list = kept;
    });
    return io != Err::ok ? io : result;
}

// The service list is kept while the manager is unavailable, so switching it back brings the same
// services with it.
Err set_service_manager_available(bool available) {
    return update("services", [&](Json& sec) {
        if (!sec.contains("services") || !sec["services"].is_object())
            sec["services"] = Json{{"list", Json::array()}};
        sec["services"]["manager"] = available ? "ok" : "unavailable";
    });
}

// The new list replaces the old one whole; an empty vector removes all cameras. The JSON is built
// before update is called, which keeps the edit itself short.
Err set_cameras(const std::vector<Camera>& cams) {
    Machine m;
    m.cameras = cams;
    Json j = to_json(m)["cameras"];
    return update("devices", [&](Json& sec) { sec["cameras"] = j; });
}

Err set_capture_endpoints(const std::vector<Endpoint>& eps) {
    Json j = endpoints_json(eps, "capture");
    return update("devices", [&](Json& sec) {
        // The audio object is made if absent and otherwise kept, so the render list and the
        // sessions survive a change of capture endpoints.
        if (!sec.contains("audio") || !sec["audio"].is_object()) sec["audio"] = Json::object();
        sec["audio"]["capture"] = j;
    });
}

Err set_render_endpoints(const std::vector<Endpoint>& eps) {
    Json j = endpoints_json(eps, "render");
    return update("devices", [&](Json& sec) {
        if (!sec.contains("audio") || !sec["audio"].is_object()) sec["audio"] = Json::object();
        sec["audio"]["render"] = j;
    });
}

Err set_device_enumeration_fails(bool fails) {
    return update("devices", [&](Json& sec) { sec["mf_fails"] = fails; });
}

// The entry goes to the end of its channel's queue. The name is checked before the folder is
// looked up, so a bad channel is refused in both modes.
Err inbox_push(std::string_view channel, const Json& item) {
    if (!valid_channel(channel)) return Err::invalid_parameter;
    auto root = folder();
    if (!root) {
        std::lock_guard lk(g_mem_mu);
        g_mem_inbox.emplace_back(std::string(channel), item);
        return Err::ok;
    }
    return with_state_lock([&]() -> Err {
        std::error_code ec;
        fs::create_directories(*root / "inbox", ec);
        if (ec) return err_from_errno(ec.value());
        // dump with indent -1 puts the whole item on one line and escapes line breaks inside
        // strings, which the line-by-line reader depends on.
        std::ofstream out(*root / "inbox" / (std::string(channel) + ".jsonl"), std::ios::app | std::ios::binary);
        out << item.dump(-1, ' ', false, Json::error_handler_t::replace) << "\n";
        return out ? Err::ok : Err::io_error;
    });
}

std::optional<Json> inbox_take(std::string_view channel) {
    return inbox_take_first(channel, [](const Json&) { return true; });
}

// match runs while a lock is held, the mutex in memory mode and the machine's lock in folder mode,
// so it must not call the inbox or journal functions itself. nullopt covers a bad channel, an
// empty queue and no match alike.
std::optional<Json> inbox_take_first(std::string_view channel, const std::function<bool(const Json&)>& match) {
    const StandInWork simulated(StandIn::system);   // the empty look too: a loop makes it every turn
    if (!valid_channel(channel)) return std::nullopt;
    auto root = folder();
    if (!root) {
        std::lock_guard lk(g_mem_mu);
        for (auto it = g_mem_inbox.begin(); it != g_mem_inbox.end(); ++it)
            if (it->first == channel && match(it->second)) {
                // The item is copied out before erase destroys it, and the function returns at
                // once because the iterator is no longer valid.
                Json j = it->second;
                g_mem_inbox.erase(it);
                return j;
            }
        return std::nullopt;
    }
    // A loop polls its channel every turn: an absent or empty inbox is
    // told by its size alone, without the machine's lock.
    std::error_code size_ec;
    const fs::path box = *root / "inbox" / (std::string(channel) + ".jsonl");
    // The order of the two tests matters: the call on the left is what sets size_ec. A channel
    // whose last entry was taken leaves an empty file, which also ends here.
    if (fs::file_size(box, size_ec) == 0 || size_ec) return std::nullopt;
    std::optional<Json> taken;
    with_state_lock([&]() -> Err {
        const fs::path& p = box;
        std::ifstream in(p, std::ios::binary);
        if (!in) return Err::file_not_found;
        std::vector<std::string> lines;
        std::string line;
        while (std::getline(in, line))
            if (!line.empty()) lines.push_back(line);
        in.close();
        // Lines that do not parse are dropped on the way; the rest keep their order.
        std::vector<std::string> kept;
        for (const std::string& l : lines) {
            Json j = Json::parse(l, nullptr, false);
            if (j.is_discarded()) continue;
            // Once an entry is taken, match is not called again and later entries are kept even if
            // they would fit. With lines A, B, C where B and C match, B is returned and A, C
            // remain.
            if (!taken && match(j))
                taken = j;
            else
                kept.push_back(l);
        }
        // Nothing taken and nothing dropped means the file is already right, so a poll without a
        // match does not rewrite it.
        if (!taken && kept.size() == lines.size()) return Err::ok;
        fs::path tmp = p;
        tmp += ".tmp";
        {
            std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
            for (const std::string& l : kept) out << l << "\n";
            if (!out) return Err::io_error;
        }
        std::error_code ec;
        fs::rename(tmp, p, ec);
        return ec ? Err::io_error : Err::ok;
    });
    return taken;
}

Err journal_append(std::string_view kind, const Json& fields) {
    // The three fields below are set on a copy after the caller's, so a caller's own "kind", "pid"
    // or "ms" is overwritten. Anything but an object counts as having no fields.
    Json line = fields.is_object() ? fields : Json::object();
    line["kind"] = std::string(kind);
    line["pid"] = static_cast<std::int64_t>(::getpid());
    line["ms"] = std::chrono::duration_cast<std::chrono::milliseconds>(
                     std::chrono::system_clock::now().time_since_epoch())
                     .count();
    auto root = folder();
    if (!root) {
        std::lock_guard lk(g_mem_mu);
        g_mem_journal.push_back(line);
        return Err::ok;
    }
    // Text that is not UTF-8 (a window title, say) is kept with U+FFFD in place
    // of the bad bytes rather than losing the line.
    std::string text = line.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n";
    fs::path p = *root / "journal.jsonl";
    UniqueFd fd(::open(p.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600));
    if (fd.get() < 0) return err_from_errno(errno);
    // One write per line: O_APPEND keeps lines of several processes whole.
    ssize_t n = ::write(fd.get(), text.data(), text.size());
    if (n < 0) return err_from_errno(errno);
    // A short write leaves part of a line behind and is reported as io_error; the rest is not sent
    // in a second write, which could land after another process's line.
    return static_cast<std::size_t>(n) == text.size() ? Err::ok : Err::io_error;
}

// The result is a copy in the order written, from every process that shares the folder. A journal
// that does not exist yet gives an empty vector.
std::vector<Json> journal_read() {
    auto root = folder();
    if (!root) {
        std::lock_guard lk(g_mem_mu);
        return g_mem_journal;
    }
    std::vector<Json> out;
    std::ifstream in(*root / "journal.jsonl", std::ios::binary);
    std::string line;
    while (std::getline(in, line)) {
        // Parsing without exceptions lets a damaged or half-written line be passed over while the
        // others are still returned.
        Json j = Json::parse(line, nullptr, false);
        if (!j.is_discarded()) out.push_back(j);
    }
    return out;
}

}  // namespace qvplat::sim
