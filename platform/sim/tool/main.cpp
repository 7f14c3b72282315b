// quorvane-sim: looks at and changes the simulated machine named by
// QUORVANE_SIM (or --sim FOLDER). Used by the demo and by people poking at a
// running system; tests use the same operations through platform/sim/control.h.
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/system/clock.h"
#include "platform/system/registry.h"
#include "platform/sim/capture_state.h"
#include "platform/sim/audio_tool.h"
#include "platform/sim/content.h"
#include "platform/sim/control.h"
#include "platform/sim/gui_commands.h"
#include "platform/sim/validate.h"

namespace {

using namespace qvplat;

// Turns one command line into one operation on the simulated machine and an exit code. main hands
// the arguments to run, which applies --sim, then tries each command name in turn and passes what
// it does not know to the audio, GUI and capture command handlers. Numbers go through parse_u64
// and registry keys through split_key before any operation is called, so a malformed one changes
// nothing. In the commands handled here, 0 means done, 1 means the operation failed and 2 means
// the command line was wrong.
const char* usage =
    "usage: quorvane-sim [--sim FOLDER] COMMAND [ARGS]\n"
    "  init FOLDER [MACHINE.json]     make a machine folder (the built-in machine unless a file is given)\n"
    "  show                           the current machine as JSON\n"
    "  windows                        the windows, topmost first\n"
    "  close-window HWND | foreground HWND | raise HWND\n"
    "  process-end PID | process-start PID PARENT PATH   (a program closing or starting again)\n"
    "  service NAME STATE             stopped, start_pending, stop_pending, running, paused, ...\n"
    "  service-remove NAME | service-manager ok|unavailable\n"
    "  reg-set KEY NAME dword|qword|sz|expand_sz|binary VALUE   (KEY like HKCU\\Software\\Quorvane)\n"
    "  reg-get KEY NAME | reg-delete KEY NAME\n"
    "  inbox CHANNEL JSON             queue scripted user input\n"
    "  journal                        what a person would have seen\n"
    "  counter HWND [TIME_MS]         the frame number the window shows (default: now)\n"
    "  reset                          forget every run-time change\n"
    "  (sound: see quorvane-sim audio-help)\n";

// Decimal digits, or hexadecimal after "0x": "010" is ten, never octal.
bool parse_number(const std::string& s, std::uint64_t& out) {
    // A bare "0x" is too short to count as hexadecimal, so it is checked as decimal digits and
    // refused at the 'x'.
    const bool hex = s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X');
    const std::string digits = hex ? s.substr(2) : s;
    // strtoull alone would skip leading blanks, accept a sign and stop quietly at the first bad
    // character: "-1" would wrap to the largest value and "12ab" would read as 12. Checking every
    // character first rules these out, and an empty text too.
    if (digits.empty() || digits.find_first_not_of(hex ? "0123456789abcdefABCDEF" : "0123456789") != std::string::npos)
        return false;
    // strtoull reports overflow through errno and never clears it, so an older error would look
    // like a failure here. 18446744073709551616, one above the 64-bit range, sets ERANGE and is
    // refused.
    errno = 0;
    const unsigned long long v = std::strtoull(digits.c_str(), nullptr, hex ? 16 : 10);
    if (errno != 0) return false;
    out = v;
    return true;
}

// parse_number, or a message naming the text.
bool parse_u64(const std::string& s, std::uint64_t& out, std::uint64_t max = UINT64_MAX) {
    // The limit is tested after parse_number has stored the value, so on false `out` may already
    // hold the number that was too large. Callers must not use it then.
    if (parse_number(s, out) && out <= max) return true;
    std::fprintf(stderr, "quorvane-sim: \"%s\" is not a number from 0 to %llu (decimal, or hexadecimal after 0x)\n",
                 s.c_str(), static_cast<unsigned long long>(max));
    return false;
}

// Splits at the first backslash: "hkcu\Software\Quorvane" gives current_user and the key
// "Software\Quorvane". Only the root name is matched without regard to case; the rest keeps its
// spelling. A root name alone gives an empty key. For an unknown root the result is false and
// `root` is left unset.
bool split_key(const std::string& full, RegRoot& root, std::string& key) {
    auto pos = full.find('\\');
    std::string head = full.substr(0, pos);
    key = pos == std::string::npos ? "" : full.substr(pos + 1);
    for (auto& c : head) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    if (head == "HKCU" || head == "HKEY_CURRENT_USER") root = RegRoot::current_user;
    else if (head == "HKLM" || head == "HKEY_LOCAL_MACHINE") root = RegRoot::local_machine;
    else return false;
    return true;
}

int fail(const std::string& what, Err e) {
    std::fprintf(stderr, "quorvane-sim: %s: %s\n", what.c_str(), err_text(e).c_str());
    return 1;
}

// Takes the arguments by value because a leading --sim pair is cut off, leaving the command name
// at args[0] and its operands from args[1].
int run(std::vector<std::string> args) {
    // --sim counts only as the first argument and with a folder after it. The variable has to be
    // set before any sim call, since folder() reads it anew each time.
    if (args.size() >= 2 && args[0] == "--sim") {
        ::setenv("QUORVANE_SIM", args[1].c_str(), 1);
        args.erase(args.begin(), args.begin() + 2);
    }
    if (args.empty()) {
        std::fputs(usage, stderr);
        std::fputs(sim::gui_commands_usage, stderr);
        return 2;
    }
    const std::string cmd = args[0];
    // n counts operands without the command name, hence n + 1. It prints the usage itself, so
    // callers just return 2. It must come before the first use of args[n]; the `||` chains below
    // rely on that order.
    auto need = [&](std::size_t n) {
        if (args.size() < n + 1) {
            std::fputs(usage, stderr);
            return false;
        }
        return true;
    };
    std::uint64_t num = 0;

    // Handled ahead of the folder check because init names its own folder as an operand and needs
    // no QUORVANE_SIM.
    if (cmd == "init") {
        if (!need(1)) return 2;
        sim::Json doc = sim::default_machine();
        if (args.size() >= 3) {
            std::ifstream in(args[2]);
            std::stringstream ss;
            ss << in.rdbuf();
            // With exceptions turned off, bad JSON comes back as a discarded value. A file that
            // could not be opened is caught by the stream state in the same test below.
            doc = sim::Json::parse(ss.str(), nullptr, false);
            if (!in || doc.is_discarded() || !doc.is_object()) {
                std::fprintf(stderr, "quorvane-sim: %s is not a readable JSON object\n", args[2].c_str());
                return 1;
            }
        }
        // A file the processes would refuse is refused here, by the member.
        if (std::string problem = sim::validate_machine(doc); !problem.empty()) {
            std::fprintf(stderr, "quorvane-sim: %s: %s\n", args.size() >= 3 ? args[2].c_str() : "machine", problem.c_str());
            return 1;
        }
        Err e = sim::write_machine_document(args[1], doc);
        return e == Err::ok ? 0 : fail("init", e);
    }
    // Without a folder, state lives in this process's memory, so a change would be lost as soon as
    // the command exits. The three exceptions only read and can answer from the built-in machine.
    if (!sim::folder() && cmd != "show" && cmd != "windows" && cmd != "counter") {
        std::fputs("quorvane-sim: set QUORVANE_SIM or pass --sim FOLDER\n", stderr);
        return 2;
    }
    bool audio_cmd = false;
    // The return value is an exit code only when audio_cmd comes back true; otherwise the command
    // belongs to one of the branches below.
    const int audio_rc = sim::audio_tool_command(args, audio_cmd);
    if (audio_cmd) {
        if (audio_rc == 2) std::fputs(sim::audio_tool_usage, stderr);
        return audio_rc;
    }
    if (cmd == "show") {
        // The replace handler puts a substitute character in place of invalid UTF-8, where the
        // default handler would throw.
        std::cout << sim::to_json(*sim::machine()).dump(2, ' ', false, sim::Json::error_handler_t::replace) << "\n";
        return 0;
    }
    if (cmd == "windows") {
        auto m = sim::machine();
        for (auto& w : m->windows)
            std::printf("%llu%s pid %u class \"%s\" title \"%s\" [%d,%d,%d,%d]%s%s%s%s content %s\n",
                        static_cast<unsigned long long>(w.hwnd), w.hwnd == m->foreground ? " (foreground)" : "",
                        w.pid, w.cls.c_str(), w.title.c_str(), w.rect.left, w.rect.top, w.rect.right, w.rect.bottom,
                        w.visible ? "" : " hidden", w.minimised ? " minimised" : "", w.tool_window ? " tool" : "",
                        w.owner ? " owned" : "", w.content.kind.c_str());
        return 0;
    }
    if (cmd == "close-window" || cmd == "foreground" || cmd == "raise") {
        if (!need(1) || !parse_u64(args[1], num)) return 2;
        Err e = cmd == "close-window" ? sim::close_window(num)
                : cmd == "foreground" ? sim::set_foreground(num)
                                      : sim::raise_window(num);
        return e == Err::ok ? 0 : fail(cmd, e);
    }
    if (cmd == "process-end") {
        // The limit keeps the cast to 32 bits exact: 4294967297 would otherwise turn into process
        // 1.
        if (!need(1) || !parse_u64(args[1], num, 0xFFFFFFFFULL)) return 2;
        Err e = sim::end_process(static_cast<std::uint32_t>(num));
        return e == Err::ok ? 0 : fail(cmd, e);
    }
    if (cmd == "process-start") {
        std::uint64_t parent = 0;
        if (!need(3) || !parse_u64(args[1], num, 0xFFFFFFFFULL) || !parse_u64(args[2], parent, 0xFFFFFFFFULL))
            return 2;
        // Only the id, the parent and the path come from the command line; the other members keep
        // their defaults.
        sim::Process p;
        p.pid = static_cast<std::uint32_t>(num);
        p.parent = static_cast<std::uint32_t>(parent);
        p.path = args[3];
        Err e = sim::start_process(p);
        return e == Err::ok ? 0 : fail(cmd, e);
    }
    if (cmd == "service") {
        if (!need(2)) return 2;
        // The name is resolved before anything is changed, so an unknown state leaves the service
        // as it was.
        auto st = sim::service_state_from_name(args[2]);
        if (!st) {
            std::fprintf(stderr, "quorvane-sim: unknown service state %s\n", args[2].c_str());
            return 2;
        }
        Err e = sim::set_service(args[1], *st);
        return e == Err::ok ? 0 : fail(cmd, e);
    }
    if (cmd == "service-remove") {
        if (!need(1)) return 2;
        Err e = sim::remove_service(args[1]);
        return e == Err::ok ? 0 : fail(cmd, e);
    }
    if (cmd == "service-manager") {
        if (!need(1) || (args[1] != "ok" && args[1] != "unavailable")) return 2;
        Err e = sim::set_service_manager_available(args[1] == "ok");
        return e == Err::ok ? 0 : fail(cmd, e);
    }
    if (cmd == "reg-set" || cmd == "reg-get" || cmd == "reg-delete") {
        if (!need(2)) return 2;
        // Has no value until split_key succeeds, so the return on failure must stay ahead of the
        // first use.
        RegRoot root;
        std::string key;
        if (!split_key(args[1], root, key)) {
            std::fprintf(stderr, "quorvane-sim: the key must start with HKCU\\ or HKLM\\\n");
            return 2;
        }
        if (cmd == "reg-get") {
            RegValue v;
            Err e = reg_read(root, key, args[2], v);
            if (e != Err::ok) return fail(cmd, e);
            std::cout << sim::encode_reg_value(v).dump() << "\n";
            return 0;
        }
        if (cmd == "reg-delete") {
            Err e = reg_delete_value(root, key, args[2]);
            return e == Err::ok ? 0 : fail(cmd, e);
        }
        // The check for two operands above serves all three registry commands; reg-set also needs
        // the type and the value.
        if (!need(4)) return 2;
        const std::string& type = args[3];
        const std::string& text = args[4];
        RegValue v;
        if (type == "dword" || type == "qword") {
            // The type sets the range: 4294967296 is refused as a dword but accepted as a qword.
            if (!parse_u64(text, num, type == "dword" ? 0xFFFFFFFFULL : UINT64_MAX)) return 2;
            v = type == "dword" ? reg_dword(static_cast<std::uint32_t>(num)) : reg_qword(num);
        } else if (type == "sz" || type == "expand_sz") {
            v = reg_string(text, type == "sz" ? RegType::sz : RegType::expand_sz);
        } else if (type == "binary") {
            // Wraps the text as {"binary": text} so that the decoder for registry values in JSON
            // form reads it, with no second parser here.
            if (!sim::decode_reg_value(sim::Json{{"binary", text}}, v)) return 2;
        } else {
            std::fputs(usage, stderr);
            return 2;
        }
        Err e = reg_write(root, key, args[2], v);
        return e == Err::ok ? 0 : fail(cmd, e);
    }
    if (cmd == "inbox") {
        if (!need(2)) return 2;
        // Only args[2] is read, so the JSON has to arrive as a single shell argument. Valid JSON
        // that is not an object, such as 5 or [1], is refused as well.
        sim::Json item = sim::Json::parse(args[2], nullptr, false);
        if (item.is_discarded() || !item.is_object()) {
            std::fputs("quorvane-sim: the input must be a JSON object\n", stderr);
            return 2;
        }
        Err e = sim::inbox_push(args[1], item);
        return e == Err::ok ? 0 : fail(cmd, e);
    }
    if (cmd == "journal") {
        // An indent of -1 keeps each entry on one line, so the output can be read line by line.
        for (auto& line : sim::journal_read())
            std::cout << line.dump(-1, ' ', false, sim::Json::error_handler_t::replace) << "\n";
        return 0;
    }
    if (cmd == "counter") {
        if (!need(1) || !parse_u64(args[1], num)) return 2;
        auto m = sim::machine();
        const sim::Window* w = m->window(num);
        if (w == nullptr) return fail(cmd, Err::file_not_found);
        // The current tick count is the default, and a third argument overwrites it. A fixed time
        // makes the printed frame number repeatable for the same content.
        std::uint64_t at = static_cast<std::uint64_t>(tick_count_ms());
        if (args.size() >= 3 && !parse_u64(args[2], at)) return 2;
        std::printf("%u\n", sim::content_frame(w->content, static_cast<std::int64_t>(at)));
        return 0;
    }
    if (cmd == "reset") {
        // Removes the section state files only; machine.json stays, so the machine goes back to
        // its seed.
        Err e = sim::reset_state();
        return e == Err::ok ? 0 : fail(cmd, e);
    }
    // An empty result means the name is not a GUI command and the search goes on. A value is the
    // final exit code, with 2 asking for that group's own usage text. The capture commands below
    // follow the same convention.
    if (auto r = sim::run_gui_command(args)) {
        if (*r == 2) std::fputs(sim::gui_commands_usage, stderr);
        return *r;
    }
    if (auto r = sim::run_capture_command(args)) {
        if (*r == 2) std::fputs(sim::capture_commands_usage, stderr);
        return *r;
    }
    // Reached only when no branch or handler took the command, so the usage texts of all three
    // groups are printed here.
    std::fputs(usage, stderr);
    std::fputs(sim::capture_commands_usage, stderr);
    std::fputs(sim::gui_commands_usage, stderr);
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    // Leaves out the program name, so that run finds --sim or the command at index 0.
    std::vector<std::string> args(argv + 1, argv + argc);
    return run(args);
}
