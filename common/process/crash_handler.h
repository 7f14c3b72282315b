#pragma once
// Crash handling and clean-exit markers.
//
// A process that crashes leaves one or two lines on standard error and a
// minidump "crash-<tag>-<YYYYMMDD>-<HHMMSS>.dmp" (local time) in the crash
// folder; a process that ends in order leaves "clean-exit-<tag>", whose
// last-write time tells that an older dump of the same kind was followed by a
// clean run.
#include <atomic>
#include <cstdint>
#include <filesystem>

#include "platform/process/crash.h"

namespace qv {

// The folder for dumps; empty until start-up sets it (then no dump is
// written). Set it before installing a filter.
std::filesystem::path& crash_folder();

// The name dump files carry: "sender" or "tray"; when unset, the file name of
// the executable. Points at a string that lives for the whole process.
inline std::atomic<const char*> crash_tag{nullptr};

// How long a crashed process may spend on its dump, and what it ends with.
struct WatchdogBlock {
    std::uint32_t delay_ms = 0;
    std::uint32_t exit_code = 0;
};
inline constexpr std::uint32_t crash_watchdog_delay_ms = 15000;

// Ends the whole process with block.exit_code once block.delay_ms have passed.
void crash_watchdog(const WatchdogBlock& block);

// The tray's filter: starts the watchdog, prints the minidump line, writes
// the dump; answers exception_execute_handler (the process then ends with the
// exception code).
int crash_filter(const qvplat::CrashRecord& record);

// The sender's filter: prints the line with the module and offset of the
// fault, then runs crash_filter.
int crash_filter_sender(const qvplat::CrashRecord& record);

// Creates or empties "<folder>/clean-exit-<tag>" and stamps its last-write
// time with now. Failures are silent.
void touch_clean_exit(const std::filesystem::path& folder, const char* tag);

}  // namespace qv
