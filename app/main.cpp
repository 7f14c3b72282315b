// The process entry: one executable, three roles. The command line picks the
// role once; the sender and preview roles run inside the wrapper
// `sender_main`, whatever a role's main function returns is the exit code
// (all 32 bits of it, through the processes service's exit mapping).
#include <cstdio>
#include <exception>

#include "common/process/crash_handler.h"
#include "common/process/process_state.h"
#include "app/role_table.h"
#include "common/process/roles.h"
#include "common/files/data_folder.h"
#include "platform/com_error.h"
#include "platform/process/console.h"
#include "platform/process/crash.h"
#include "platform/files/files.h"
#include "platform/process/process.h"
#include "platform/process/process_exit.h"

namespace qv {
namespace {

// Exit code of a role that an exception escaped.
constexpr int exit_exception = 10;

// The preview role ends with the exception code of a crash, without a
// message or a dump.
int preview_crash_filter(const qvplat::CrashRecord&) { return qvplat::exception_execute_handler; }

// Reports an exception escaping the sender role: the line for its kind on
// standard error, exit code 10. Exceptions of other kinds are not caught
// here; they reach the crash filter.
template <class Step>
int sender_step(Step&& step) {
    try {
        return step();
    } catch (const qvplat::ComError& e) {
        std::fprintf(stderr, "error 0x%08X: %s\n", static_cast<unsigned>(e.code()), e.message().c_str());
        std::fputs("(window capture needs the user's desktop session: run it on the gaming PC desktop, not over ssh)\n",
                   stderr);
        return exit_exception;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "error: %s\n", e.what());
        return exit_exception;
    }
}

}  // namespace

// The wrapper of the sender and preview roles.
int sender_main(int argc, char** argv) {
    if (has_preview_arg(argc, argv)) {
        qvplat::set_unhandled_exception_filter(preview_crash_filter);
        try {
            return preview_main(argc, argv);
        } catch (...) {
            // Deliberately silent: an exception escaping the preview is
            // reported by exit code 10 alone, nothing on standard error.
            return exit_exception;
        }
    }

    // Every line reaches sender.log or the console at once; output is UTF-8.
    const int early = sender_step([] {
        std::setvbuf(stdout, nullptr, _IONBF, 0);
        qvplat::set_console_output_utf8();
        return 0;
    });
    if (early != 0) return early;

    crash_folder() = data_folder();
    if (!crash_folder().empty()) qvplat::create_directory(crash_folder());
    crash_tag.store("sender", std::memory_order_release);
    qvplat::set_unhandled_exception_filter(crash_filter_sender);

    return sender_step([&] {
        const int code = run(argc, argv);
        if (code == 0 && sender_loop_entered.load()) touch_clean_exit(crash_folder(), "sender");
        return code;
    });
}

}  // namespace qv

namespace {

// A role's code as main returns it: a code that does not fit an exit status
// is reported whole to the parent, and never reads as success.
int exit_status(int code) {
    const auto whole = static_cast<std::uint32_t>(code);
    if (whole > 255) qvplat::report_exit_code(whole);
    return qvplat::exit_status_for_code(whole);
}

int run_role(int argc, char** argv) {
    qv::set_process_arguments(argc, argv);
    // A write to a pipe whose reader has gone fails; it never ends the process.
    qvplat::ignore_broken_pipes();
    const qv::Role role = qv::pick_role(argc, argv);
    // A sender whose output was handed to it (a log file, a pipe) keeps it;
    // one started without any writes to the console it came from.
    if (role == qv::Role::sender && !qvplat::std_output_present()) qvplat::attach_parent_console();
    // Whatever stayed without a standard stream writes to nowhere, never into
    // a file opened later on the free descriptor.
    qvplat::park_closed_standard_streams();
    switch (role) {
    case qv::Role::preview:
    case qv::Role::sender:
        return qv::sender_main(argc, argv);
    case qv::Role::tray:
        break;
    }
    qv::fill_feature_slots();
    return qv::tray_main();
}

}  // namespace

int main(int argc, char** argv) { return exit_status(run_role(argc, argv)); }
