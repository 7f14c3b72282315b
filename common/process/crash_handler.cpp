/*
 * Turns a crash into text on standard error and a dump file, and marks orderly exits with an empty
 * file. The sender's filter prints the place of the fault and then runs the common filter, which
 * arms the watchdog before its own output, so a dump that hangs cannot keep the process alive. The
 * crash folder is shared state that must be set before a filter can run, because the handler only
 * reads it.
 */
#include "common/process/crash_handler.h"

#include <cstring>

#include "platform/system/clock.h"
#include "platform/files/files.h"

// Everything reached from a filter runs inside a signal handler: fixed
// buffers and the async-signal-safe helpers of platform/process/crash.h only.

namespace qv {
namespace {

WatchdogBlock watchdog_block;

// The longest dump path written (the rest of the 324-character buffer).
constexpr std::size_t dump_path_capacity = 324;

template <std::size_t N>
void write_line(const qvplat::SafeText<N>& text) {
    qvplat::crash_write_stderr(text.c_str(), text.size());
}

const char* leaf_of(const char* path) {
    const char* slash = std::strrchr(path, '/');
    return slash != nullptr ? slash + 1 : path;
}

}  // namespace

// The static is built on the first call, so calling this at start-up keeps its construction out of
// the signal handler.
std::filesystem::path& crash_folder() {
    static std::filesystem::path folder;
    return folder;
}

void crash_watchdog(const WatchdogBlock& block) { qvplat::crash_arm_watchdog(block.delay_ms, block.exit_code); }

int crash_filter(const qvplat::CrashRecord& record) {
    watchdog_block.delay_ms = crash_watchdog_delay_ms;
    watchdog_block.exit_code = record.code;
    crash_watchdog(watchdog_block);

    qvplat::SafeText<128> line;
    line.add("CRASH 0x").add_hex(record.code, 8).add(": writing a minidump to %LOCALAPPDATA%\\Quorvane\n");
    write_line(line);

    const char* tag = crash_tag.load(std::memory_order_acquire);
    if (tag == nullptr || *tag == '\0') tag = leaf_of(qvplat::crash_exe_path());

    // c_str() only exposes the stored text, so nothing is allocated here.
    const char* folder = crash_folder().c_str();
    if (*folder == '\0') return qvplat::exception_execute_handler;  // nowhere to put a dump
    const qvplat::SystemTime t = qvplat::crash_local_time();
    qvplat::SafeText<dump_path_capacity> path;
    path.add(folder).add("/crash-").add(tag).add('-');
    // Fixed widths keep the stamp aligned: 07:08:09 is written 070809, and names with one tag sort
    // by time.
    path.add_dec(static_cast<std::uint64_t>(t.year), 4).add_dec(static_cast<std::uint64_t>(t.month), 2);
    path.add_dec(static_cast<std::uint64_t>(t.day), 2).add('-');
    path.add_dec(static_cast<std::uint64_t>(t.hour), 2).add_dec(static_cast<std::uint64_t>(t.minute), 2);
    path.add_dec(static_cast<std::uint64_t>(t.second), 2).add(".dmp");
    // A path cut short would name some other file, so no dump is written.
    if (path.overflowed()) return qvplat::exception_execute_handler;

    const int fd = qvplat::crash_create_file(path.c_str());
    if (fd < 0) return qvplat::exception_execute_handler;
    qvplat::crash_write_minidump(fd, record);
    qvplat::crash_close_file(fd);
    return qvplat::exception_execute_handler;
}

int crash_filter_sender(const qvplat::CrashRecord& record) {
    qvplat::ModuleInfo module;
    // With base 0 the printed offset is the whole address, so a fault outside every known module
    // still shows where it was.
    if (!qvplat::module_of_address(record.address, module)) {
        module.path = "?";
        module.base = 0;
    }
    // The second parameter is read only when the record holds at least two; otherwise the line
    // shows address 0.
    const std::uintptr_t access = record.param_count >= 2 ? record.params[1] : 0;
    qvplat::SafeText<4352> line;  // room for a full module path
    line.add("CRASH 0x").add_hex(record.code, 8).add(" at ").add(module.path);
    line.add("+0x").add_hex(record.address - module.base).add(" (read/write addr 0x").add_hex(access).add(")\n");
    write_line(line);
    return crash_filter(record);
}

void touch_clean_exit(const std::filesystem::path& folder, const char* tag) {
    if (folder.empty()) return;  // no data folder: no marker (never the current folder)
    qvplat::OpenOptions opts;
    opts.access = qvplat::file_access::write | qvplat::file_access::attributes;
    opts.share = qvplat::file_share::read;
    opts.disposition = qvplat::Disposition::create_always;
    qvplat::File file;
    if (qvplat::open_file(folder / (std::string("clean-exit-") + tag), opts, file) != qvplat::Err::ok) return;
    // The file stays empty: its write time alone carries the information.
    file.set_write_time(qvplat::file_time_now());
}

}  // namespace qv
