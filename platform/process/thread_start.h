#pragma once
// The one way the system starts a thread. Every thread gets the crash
// handler's alternate signal stack before its body runs, so a stack overflow
// or a fault on it still leaves the CRASH lines and a dump.
#include <cstddef>
#include <functional>
#include <string>
#include <thread>

#include "platform/process/process.h"

namespace qvplat {

// Starts `body` on a new thread named `name` (cut to the 15 bytes the kernel
// keeps). Throws std::system_error like std::thread when no thread can be made.
std::thread start_thread(std::string name, std::function<void()> body);
// The same, with the thread's scheduling priority set before `body` runs.
// A refused raise (no privilege for it) leaves the thread at the normal
// priority; `body` runs either way.
std::thread start_thread(std::string name, Priority priority, std::function<void()> body);

// Runs `body` on a new thread with a stack of `stack_bytes` (reserved, its
// pages used as touched) and waits for it; false when no thread could be made.
// For work whose stack depth grows with its input (std::regex).
bool run_on_large_stack(std::string name, std::size_t stack_bytes, const std::function<void()>& body);

// Starts a detached thread; false when it could not be made.
bool start_detached_thread(std::string name, std::function<void()> body);

// The same for one of many short-lived threads (one per local HTTP
// connection): the thread runs on a stack kept from an earlier such thread,
// so that starting and ending it maps, unmaps and discards no memory (each of
// which flushes the TLB of every core the process runs on). Up to 32 run so
// at once; beyond that, or when no stack can be had, it is an ordinary
// detached thread.
bool start_short_thread(std::string name, std::function<void()> body);

}  // namespace qvplat
