#pragma once
// Thread message queues (PostThreadMessage, PostQuitMessage, PeekMessage
// with remove). Messages posted inside this process go to the queue of the
// thread named; a message posted from another process travels through the
// simulated machine's inbox and lands in the queue of the target process's
// main thread.
#include <cstdint>
#include <optional>

namespace qvplat {

inline constexpr std::uint32_t wm_quit = 0x0012;

struct ThreadMessage {
    std::uint32_t message = 0;
    std::uint64_t wparam = 0;
};

// Posts to a thread of this process (its kernel thread id); false for 0.
bool post_thread_message(std::uint32_t thread_id, std::uint32_t message, std::uint64_t wparam);
// PostQuitMessage: a WM_QUIT with the exit code on the calling thread's queue.
void post_quit_message(int exit_code);
// Posts to the main thread of another process of the machine; false when
// the machine cannot take it.
bool post_process_message(std::uint32_t pid, std::uint32_t message, std::uint64_t wparam);

// PeekMessage with remove on the calling thread: the oldest message, or none.
// The main thread also takes what other processes posted to this one.
std::optional<ThreadMessage> peek_message();

}  // namespace qvplat
