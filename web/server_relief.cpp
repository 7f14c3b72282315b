// Relief of the accepting loop. The loop answers pages and quick API
// requests itself; should one of those answers still take long (a lock held
// elsewhere, a slow disk), the connections behind it would wait. A relief
// thread watches the loop while it answers and, when one answer has taken
// relief_ms, takes the accepting over; the relieved thread finishes its
// answer and then becomes the relief, or ends when there already is one.
//
// The watch costs the loop two stores per answer. The relief looks every
// relief_ms while answers come and sleeps once the loop has been idle for a
// whole look; the next answer wakes it.
//
// The same looks tell when the loop cannot keep up: many answers and hardly
// a wait at the listener between them, the next connection always there
// already. Then a helper thread accepts and answers beside it until it finds
// nothing to do. One thread alone wakes least; two share a load that one
// cannot carry.
#include <chrono>

#include "platform/process/thread_start.h"
#include "web/local_server.h"

namespace qvweb {

namespace {

// In one look: at least this many answers, and fewer waits than one in
// busy_share of them, make the loop busy.
constexpr std::uint64_t busy_answers = 8;
constexpr std::uint64_t busy_share = 4;

std::int64_t steady_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

}  // namespace

void LocalServer::start_relief() {
    {
        std::lock_guard lock(relief_lock_);
        ++relief_threads_;
    }
    std::shared_ptr<LocalServer> self = shared_from_this();
    if (qvplat::start_detached_thread("qv-http-relief", [self] { self->relief_thread(); })) return;
    // Without a relief the loop still works; a long answer then holds it up.
    std::lock_guard lock(relief_lock_);
    --relief_threads_;
}

void LocalServer::relief_thread() {
    for (;;) {
        const std::uint64_t turn = wait_to_relieve();
        if (turn == 0) return;
        accept_turns(turn);
        if (stop_.load()) return;
        std::lock_guard lock(relief_lock_);
        if (relief_threads_ > 0) return;
        ++relief_threads_;
    }
}

// Waits until the loop needs relief and takes its turn over: the new turn,
// or 0 when the server stops first.
std::uint64_t LocalServer::wait_to_relieve() {
    const auto look = std::chrono::milliseconds(limits_.relief_ms);
    const std::int64_t long_ns = static_cast<std::int64_t>(limits_.relief_ms) * 1000000;
    std::unique_lock lock(relief_lock_);
    std::uint64_t seen = answers_.load();
    std::uint64_t seen_waits = loop_waits_.load();
    while (!stop_.load()) {
        if (relief_asleep_.load()) {
            relief_wake_.wait(lock, [&] { return !relief_asleep_.load() || stop_.load(); });
            seen = answers_.load();
            seen_waits = loop_waits_.load();
            continue;
        }
        relief_wake_.wait_for(lock, look, [&] { return stop_.load(); });
        if (stop_.load()) break;
        const std::int64_t since = answering_since_.load();
        const std::uint64_t count = answers_.load();
        if (since != 0 && steady_ns() - since >= long_ns) {
            --relief_threads_;
            const std::uint64_t turn = loop_epoch_.fetch_add(1) + 1;
            lock.unlock();
            // The new loop may be held up too: it gets a relief of its own.
            start_relief();
            return turn;
        }
        const std::uint64_t waits = loop_waits_.load();
        if (count - seen >= busy_answers && (waits - seen_waits) * busy_share < count - seen && helpers_ == 0)
            start_helper();
        seen_waits = waits;
        if (since == 0 && count == seen) {
            relief_asleep_.store(true);
            // An answer begun meanwhile may not have seen the flag: look again.
            if (answering_since_.load() != 0 || answers_.load() != count) relief_asleep_.store(false);
        }
        seen = count;
    }
    --relief_threads_;
    return 0;
}

// Called with relief_lock_ held.
void LocalServer::start_helper() {
    ++helpers_;
    std::shared_ptr<LocalServer> self = shared_from_this();
    const bool started = qvplat::start_detached_thread("qv-http-helper", [self] {
        self->accept_turns(self->loop_epoch_.load(), true);
        std::lock_guard lock(self->relief_lock_);
        --self->helpers_;
    });
    if (!started) --helpers_;
}

void LocalServer::answering(std::uint64_t turn, bool begun) {
    // A relieved loop's answer no longer counts: the relief watches the new one.
    if (turn != loop_epoch_.load()) return;
    if (!begun) {
        answering_since_.store(0);
        return;
    }
    answers_.fetch_add(1);
    answering_since_.store(steady_ns());
    if (relief_asleep_.load()) wake_relief();
}

void LocalServer::wake_relief() {
    {
        std::lock_guard lock(relief_lock_);
        relief_asleep_.store(false);
    }
    relief_wake_.notify_all();
}

}  // namespace qvweb
