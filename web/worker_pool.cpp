#include "web/worker_pool.h"

#include <chrono>
#include <utility>

#include "common/caught.h"
#include "platform/process/thread_start.h"

namespace qvweb {

WorkerPool::WorkerPool(std::string thread_name, int idle_ms)
    : name_(std::move(thread_name)), state_(std::make_shared<State>()) {
    state_->idle_ms = idle_ms;
}

WorkerPool::~WorkerPool() { stop(); }

bool WorkerPool::hand(Job job) {
    State& s = *state_;
    {
        std::lock_guard lock(s.mu);
        if (s.stopped) return false;
        if (s.jobs.size() < static_cast<std::size_t>(s.waiting)) {
            s.jobs.push_back(std::move(job));
            s.wake.notify_one();
            return true;
        }
        ++s.threads;
    }
    // The job travels in a shared slot so that it is still ours when no
    // thread can be made.
    auto slot = std::make_shared<Job>(std::move(job));
    std::shared_ptr<State> state = state_;
    if (qvplat::start_detached_thread(name_, [state, slot] { work(state, std::exchange(*slot, nullptr)); })) return true;
    std::lock_guard lock(s.mu);
    --s.threads;
    return false;
}

void WorkerPool::work(const std::shared_ptr<State>& state, Job first) {
    State& s = *state;
    Job job = std::move(first);
    for (;;) {
        try {
            job();
        } catch (...) {
            // A job's failure is its own; the thread goes on.
            qv::log_caught("worker job");
        }
        // Whatever the job holds goes before the wait, not with the next job.
        job = nullptr;
        std::unique_lock lock(s.mu);
        ++s.waiting;
        const bool got = s.wake.wait_for(lock, std::chrono::milliseconds(s.idle_ms),
                                         [&] { return !s.jobs.empty() || s.stopped; });
        --s.waiting;
        // A job handed before the stop is still run: it owns a connection.
        if (!got || s.jobs.empty()) {
            --s.threads;
            return;
        }
        job = std::move(s.jobs.front());
        s.jobs.pop_front();
    }
}

void WorkerPool::stop() {
    std::lock_guard lock(state_->mu);
    state_->stopped = true;
    state_->wake.notify_all();
}

int WorkerPool::threads() const {
    std::lock_guard lock(state_->mu);
    return state_->threads;
}

int WorkerPool::waiting() const {
    std::lock_guard lock(state_->mu);
    return state_->waiting;
}

}  // namespace qvweb
