// quorvane-sim commands that change what the capture sees.
#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "platform/sim/capture_state.h"

namespace qvplat::sim {

const char* const capture_commands_usage =
    "  move-window HWND L T R B | minimise HWND 0|1 | affinity HWND N\n"
    "  pointer X Y [hidden]           the mouse pointer (desktop pixels)\n"
    "  pointer-shape arrow|ibeam|masked   colour, monochrome or masked-colour shape\n"
    "  monitor N attached|detached|protected|unprotected | monitor N refresh NUM DEN\n"
    "                                 N counts every output from 0, adapter by adapter\n"
    "  capture-fault NAME VALUE       class_not_registered, item_error, no_session2, no_session3,\n"
    "                                 monitor_unsupported, stalled, dup_refuse, dup_refuse_code,\n"
    "                                 access_lost, acquire_error (numbers; 0/1 for switches)\n"
    "  still-window HWND 0|1          the window stops (1) or goes on (0) presenting\n"
    "  os-build N\n";

namespace {

// Decimal ("010" is ten), or hexadecimal after "0x" for error codes.
bool num(const std::string& s, long long& out) {
    // strtoll gives 0 for "" and leaves end on the terminator, so without this test an empty
    // argument would pass as zero.
    if (s.empty()) return false;
    const std::size_t digits = s[0] == '-' || s[0] == '+' ? 1 : 0;
    // A sign is stepped over first, so "-0x5" counts as hexadecimal. At least one character must
    // follow the "0x"; a bare "0x" is read in base 10, stops at the x and is refused below.
    const bool hex = s.size() > digits + 2 && s[digits] == '0' && (s[digits + 1] == 'x' || s[digits + 1] == 'X');
    char* end = nullptr;
    // strtoll sets errno on overflow but does not clear it on success, so a value left by an
    // earlier call would refuse a good number.
    errno = 0;
    out = std::strtoll(s.c_str(), &end, hex ? 16 : 10);
    return errno == 0 && end != nullptr && *end == '\0';
}

int done(Err e, const std::string& cmd) {
    if (e == Err::ok) return 0;
    std::fprintf(stderr, "quorvane-sim: %s failed\n", cmd.c_str());
    return 1;
}

}  // namespace

// Tries the command names in turn. An empty list or an unknown name gives nullopt, which the
// caller can tell apart from a known command's exit code: 0 done, 1 failed, 2 bad arguments.
std::optional<int> run_capture_command(const std::vector<std::string>& a) {
    if (a.empty()) return std::nullopt;
    const std::string& cmd = a[0];
    long long v[5] = {};
    // Reads n arguments starting at a[from] into v[0] onwards, wherever they stood in the command.
    // A failure can leave v partly filled, so callers must not use it after false.
    auto nums = [&](std::size_t from, std::size_t n) {
        if (a.size() < from + n) return false;
        for (std::size_t i = 0; i < n; ++i)
            if (!num(a[from + i], v[i])) return false;
        return true;
    };
    if (cmd == "move-window") {
        // The handle gets its own variable because nums(2, 4) fills v[0] to v[3] with the
        // rectangle.
        long long h = 0;
        if (a.size() < 6 || !num(a[1], h) || !nums(2, 4)) return 2;
        return done(move_window(static_cast<std::uint64_t>(h),
                                {static_cast<int>(v[0]), static_cast<int>(v[1]), static_cast<int>(v[2]),
                                 static_cast<int>(v[3])}),
                    cmd);
    }
    if (cmd == "minimise" || cmd == "affinity" || cmd == "still-window") {
        if (!nums(1, 2)) return 2;
        const auto h = static_cast<std::uint64_t>(v[0]);
        if (cmd == "minimise") return done(set_window_minimised(h, v[1] != 0), cmd);
        if (cmd == "affinity") return done(set_window_affinity(h, static_cast<std::uint32_t>(v[1])), cmd);
        // Start from the faults in force: set_capture_faults writes the whole record, so a fresh
        // CaptureFaults would reset the other faults.
        CaptureFaults f = capture_faults();
        // Erasing first keeps a handle in the list at most once, even when 1 is given twice; with
        // 0 this is the whole change.
        std::erase(f.still_windows, h);
        if (v[1] != 0) f.still_windows.push_back(h);
        return done(set_capture_faults(f), cmd);
    }
    if (cmd == "pointer") {
        if (!nums(1, 2)) return 2;
        // The stored pointer is read first so that its shape survives the move. Visibility does
        // not: without "hidden" the pointer is shown again.
        Pointer p = pointer_state();
        p.x = static_cast<std::int32_t>(v[0]);
        p.y = static_cast<std::int32_t>(v[1]);
        p.visible = !(a.size() >= 4 && a[3] == "hidden");
        return done(set_pointer(p), cmd);
    }
    if (cmd == "pointer-shape") {
        if (a.size() < 2) return 2;
        Pointer p = pointer_state();
        if (a[1] == "arrow") p.shape = arrow_shape();
        else if (a[1] == "ibeam") p.shape = ibeam_shape();
        else if (a[1] == "masked") p.shape = masked_shape();
        else return 2;
        return done(set_pointer(p), cmd);
    }
    if (cmd == "monitor") {
        if (a.size() < 3 || !num(a[1], v[0])) return 2;
        // A copy to edit, which o points into. The machine changes when set_adapters writes the
        // whole list back.
        auto adapters = machine()->adapters;
        long long index = v[0];
        Output* o = nullptr;
        // Counts index down across all adapters. With two outputs on the first adapter and one on
        // the second, N = 2 meets 2, 1, 0 and picks the second adapter's output. After the match
        // index is negative, so later outputs do not replace it; a negative N finds nothing.
        for (auto& ad : adapters)
            for (auto& out : ad.outputs)
                if (index-- == 0) o = &out;
        if (o == nullptr) {
            std::fputs("quorvane-sim: no such output\n", stderr);
            return 1;
        }
        const std::string& what = a[2];
        if (what == "attached" || what == "detached") {
            o->attached = what == "attached";
        } else if (what == "protected" || what == "unprotected") {
            o->protected_content = what == "protected";
        } else if (what == "refresh" && nums(3, 2) && v[0] > 0 && v[1] > 0) {
            // nums has overwritten v[0], so it is NUM here and no longer N. 60000 1001 stands for
            // about 59.94 Hz; both were checked to be above 0, which keeps the fraction valid.
            o->refresh_num = static_cast<std::uint32_t>(v[0]);
            o->refresh_den = static_cast<std::uint32_t>(v[1]);
        } else {
            return 2;
        }
        return done(set_adapters(adapters), cmd);
    }
    if (cmd == "capture-fault") {
        if (a.size() < 3 || !num(a[2], v[0])) return 2;
        // One named field changes and the rest of the record is written back as it was. Switches
        // take any nonzero value as on; dup_refuse and access_lost are counts, which
        // take_dup_refusal and take_access_lost use up one by one. An unknown name leaves before
        // anything is written.
        CaptureFaults f = capture_faults();
        const std::string& n = a[1];
        const auto u = static_cast<std::uint32_t>(v[0]);
        if (n == "class_not_registered") f.class_not_registered = u != 0;
        else if (n == "item_error") f.item_error = u;
        else if (n == "no_session2") f.no_session2 = u != 0;
        else if (n == "no_session3") f.no_session3 = u != 0;
        else if (n == "monitor_unsupported") f.monitor_unsupported = u != 0;
        else if (n == "stalled") f.stalled = u != 0;
        else if (n == "dup_refuse") f.dup_refuse = u;
        else if (n == "dup_refuse_code") f.dup_refuse_code = u;
        else if (n == "access_lost") f.access_lost = u;
        else if (n == "acquire_error") f.acquire_error = u;
        else return 2;
        return done(set_capture_faults(f), cmd);
    }
    if (cmd == "os-build") {
        if (!nums(1, 1)) return 2;
        return done(set_os_build(static_cast<std::uint32_t>(v[0])), cmd);
    }
    return std::nullopt;
}

}  // namespace qvplat::sim
