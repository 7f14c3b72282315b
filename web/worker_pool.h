#pragma once
// Threads that run one job at a time and then wait for the next: the local
// server's connection threads. A job is handed to a waiting thread when one
// is free, else a new thread is made for it, so a job that blocks (a long
// poll, a tool run) holds only its own thread. A thread that gets no job for
// `idle_ms` ends, and so does every waiting thread once the pool is stopped.
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace qvweb {

class WorkerPool {
public:
    using Job = std::function<void()>;

    WorkerPool(std::string thread_name, int idle_ms);
    ~WorkerPool();  // stops
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    // Runs `job` on a waiting thread or a new one. False, with `job` not run,
    // when the pool is stopped or no thread could be made.
    bool hand(Job job);
    // Waiting threads end now, busy ones after their job; hand() refuses.
    void stop();

    int threads() const;  // alive, waiting or busy
    int waiting() const;

private:
    // Shared with the threads, which may outlive the pool.
    struct State {
        mutable std::mutex mu;
        std::condition_variable wake;
        std::deque<Job> jobs;  // never more than `waiting` of them
        int threads = 0;
        int waiting = 0;
        bool stopped = false;
        int idle_ms = 0;
    };
    static void work(const std::shared_ptr<State>& state, Job first);

    std::string name_;
    std::shared_ptr<State> state_;
};

}  // namespace qvweb
