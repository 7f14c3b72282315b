#pragma once
// The sender's command line: reading the options into the settings record and
// the checks of their combinations. Both are pure: they print nothing and
// open nothing, the caller prints the refusal and ends with its code.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "sender/start/settings.h"

namespace qvsend {

// The outcome of a phase: code -1 means go on; otherwise the run ends with
// that code after printing err on standard error (err may be empty).
struct Verdict {
    int code = -1;
    std::string err;
    bool ends() const { return code >= 0; }
};

struct ParseContext {
    std::uint32_t own_pid = 0;
    std::uint64_t now_tick_ms = 0;  // for the desktop-exclude deadline
};

// Reads args[1..] (args[0] is the program path) into s.
Verdict parse_sender_args(const std::vector<std::u16string>& args, SenderSettings& s, const ParseContext& ctx);

struct CheckContext {
    std::optional<std::string> qsv_env;        // QUORVANE_QSV, when set
    std::function<bool()> anticheat_active;    // for the capture-card sync check
};

// The combination checks in their fixed order. When a one-shot tool was
// asked for, it stops before the mode checks with code -1 and the caller runs
// the tool (s.tool / s.list_personal_devices tell which).
Verdict check_combinations(SenderSettings& s, const CheckContext& ctx);

// Value readers with the standard library's wide conversion semantics.
// Leading decimal integer (white space and sign allowed), saturating to the
// 32-bit range; a text without digits reads 0.
int read_int(std::u16string_view text);
// Leading decimal number; no number reads 0, and so does NaN (infinities stay).
double read_real(std::u16string_view text);
// Leading unsigned 64-bit decimal, saturating.
std::uint64_t read_u64(std::u16string_view text);
// The low byte of each unit.
std::string byte_text(std::u16string_view text);

}  // namespace qvsend
