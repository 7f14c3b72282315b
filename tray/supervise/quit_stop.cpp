/*
 * Ends this tray's sender on the way out: it signals the stop event, then polls the child every
 * 100 ms for at most 50 rounds, and returns whether or not the child has ended.
 */
#include "tray/supervise/quit_stop.h"

#include <chrono>
#include <thread>

#include "common/process/stop_event.h"
#include "common/files/atomic_write.h"
#include "platform/process/kernel_objects.h"
#include "tray/supervise/liveness.h"
#include "tray/supervise/sender_control.h"
#include "tray/supervise/unknown_sender.h"

namespace qv {

namespace {

constexpr int kWaitRounds = 50;
constexpr auto kWaitRound = std::chrono::milliseconds(100);

void set_stop_event() {
    qvplat::KernelHandle h;
    if (qvplat::open_event(sender_stop_event_name, qvplat::kaccess::modify_state, h) == qvplat::Err::ok)
        (void)h.set();
}

}  // namespace

void stop_sender_at_quit() {
    set_stop_event();
    // With no running child nothing is waited for and no request file is written.
    if (!reap_sender()) return;
    const std::string inst = sender_session().inst();
    if (!inst.empty()) (void)atomic_write(stop_request_path(), inst + "\n");
    for (int i = 0; i < kWaitRounds && reap_sender(); ++i) {
        std::this_thread::sleep_for(kWaitRound);
        set_stop_event();
    }
}

}  // namespace qv
