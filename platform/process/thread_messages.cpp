/*
 * Keeps one message queue per thread id, all guarded by a single mutex. Messages from other
 * processes wait in an inbox channel named after the target pid until that process's main thread
 * peeks, which moves them behind what is already queued.
 */
#include "platform/process/thread_messages.h"

#include <deque>
#include <map>
#include <mutex>
#include <string>

#include "platform/process/process.h"
#include "platform/sim/control.h"

namespace qvplat {

namespace {

std::mutex g_mu;
std::map<std::uint32_t, std::deque<ThreadMessage>>& queues() {
    static std::map<std::uint32_t, std::deque<ThreadMessage>> q;
    return q;
}

std::string channel_of(std::uint32_t pid) { return "thread-messages-" + std::to_string(pid); }

}  // namespace

bool post_thread_message(std::uint32_t thread_id, std::uint32_t message, std::uint64_t wparam) {
    if (thread_id == 0) return false;
    std::lock_guard<std::mutex> lock(g_mu);
    queues()[thread_id].push_back({message, wparam});
    return true;
}

void post_quit_message(int exit_code) {
    // Widened with its sign first, so -1 arrives as sixty-four one bits.
    post_thread_message(current_thread_id(), wm_quit, static_cast<std::uint64_t>(static_cast<std::int64_t>(exit_code)));
}

bool post_process_message(std::uint32_t pid, std::uint32_t message, std::uint64_t wparam) {
    return sim::inbox_push(channel_of(pid), {{"message", message}, {"wparam", wparam}}) == Err::ok;
}

std::optional<ThreadMessage> peek_message() {
    const std::uint32_t tid = current_thread_id();
    // On Linux the main thread's kernel id equals the process id.
    if (tid == current_process_id()) {
        // What other processes posted joins the main thread's queue in order.
        while (auto j = sim::inbox_take(channel_of(current_process_id()))) {
            // A malformed entry has already been taken from the inbox, so it is dropped and the
            // loop goes on.
            if (!j->is_object() || !(*j)["message"].is_number_unsigned()) continue;
            ThreadMessage m;
            m.message = (*j)["message"].get<std::uint32_t>();
            if ((*j)["wparam"].is_number_unsigned()) m.wparam = (*j)["wparam"].get<std::uint64_t>();
            // This call locks g_mu itself, so peek_message must take the lock only after the loop.
            post_thread_message(tid, m.message, m.wparam);
        }
    }
    std::lock_guard<std::mutex> lock(g_mu);
    auto it = queues().find(tid);
    if (it == queues().end() || it->second.empty()) return std::nullopt;
    const ThreadMessage m = it->second.front();
    it->second.pop_front();
    return m;
}

}  // namespace qvplat
