#include "platform/process/thread_start.h"

#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <system_error>
#include <type_traits>
#include <utility>

#include "platform/process/crash.h"

namespace qvplat {
namespace {

void run_body(const std::string& name, const std::function<void()>& body) {
    crash_prepare_thread();
    if (!name.empty()) {
        const std::string cut = name.substr(0, 15);
        pthread_setname_np(pthread_self(), cut.c_str());
    }
    body();
}

struct LargeStackJob {
    const std::string* name;
    const std::function<void()>* body;
};

void* large_stack_entry(void* arg) {
    const auto* job = static_cast<LargeStackJob*>(arg);
    run_body(*job->name, *job->body);
    return nullptr;
}

// Stacks for short-lived threads. A thread started on a stack of our own is
// joinable; the slot is free again once the thread has ended and has been
// joined, which the next start does for every finished one. No one waits on
// these threads: to their starter they are detached.
class ShortThreadStacks {
public:
    bool start(std::string& name, std::function<void()>& body) {
        std::lock_guard lock(mu_);
        Slot* slot = nullptr;
        for (Slot& s : slots_) {
            if (s.busy && s.done.load(std::memory_order_acquire) && pthread_tryjoin_np(s.thread, nullptr) == 0)
                s.busy = false;
            if (!s.busy && slot == nullptr) slot = &s;
        }
        if (slot == nullptr || !slot->map()) return false;
        pthread_attr_t attr;
        if (pthread_attr_init(&attr) != 0) return false;
        bool made = false;
        if (pthread_attr_setstack(&attr, slot->stack(), stack_bytes) == 0) {
            auto job = std::make_unique<Job>(Job{slot, std::move(name), std::move(body)});
            slot->done.store(false);
            made = pthread_create(&slot->thread, &attr, &entry, job.get()) == 0;
            if (made) {
                (void)job.release();  // the thread owns it now
            } else {
                // Handed back for an ordinary thread.
                name = std::move(job->name);
                body = std::move(job->body);
            }
        }
        pthread_attr_destroy(&attr);
        slot->busy = made;
        return made;
    }

private:
    // The size of a default thread stack here, and one guard page below it.
    static constexpr std::size_t stack_bytes = 8u << 20;
    static constexpr int slot_count = 32;

    struct Slot {
        void* base = nullptr;
        std::size_t guard = 0;
        pthread_t thread{};
        bool busy = false;              // a thread holds the stack (running, or ended and not yet joined)
        std::atomic<bool> done{false};  // its body has returned

        bool map() {
            if (base != nullptr) return true;
            guard = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
            void* p = mmap(nullptr, stack_bytes + guard, PROT_READ | PROT_WRITE,
                           MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_STACK, -1, 0);
            if (p == MAP_FAILED) return false;
            if (mprotect(p, guard, PROT_NONE) != 0) {
                munmap(p, stack_bytes + guard);
                return false;
            }
            base = p;
            return true;
        }
        void* stack() const { return static_cast<char*>(base) + guard; }
    };

    struct Job {
        Slot* slot;
        std::string name;
        std::function<void()> body;
    };

    static void* entry(void* arg) {
        std::unique_ptr<Job> job(static_cast<Job*>(arg));
        run_body(job->name, job->body);
        Slot* slot = job->slot;
        job.reset();
        slot->done.store(true, std::memory_order_release);
        return nullptr;
    }

    std::mutex mu_;
    Slot slots_[slot_count];
};

// Trivially destructible, so never torn down: threads on these stacks may
// still be ending while the process exits.
constinit ShortThreadStacks g_short_thread_stacks;
static_assert(std::is_trivially_destructible_v<ShortThreadStacks>);

ShortThreadStacks& short_thread_stacks() { return g_short_thread_stacks; }

}  // namespace

bool run_on_large_stack(std::string name, std::size_t stack_bytes, const std::function<void()>& body) {
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0) return false;
    LargeStackJob job{&name, &body};
    pthread_t t;
    const bool made = pthread_attr_setstacksize(&attr, stack_bytes) == 0 &&
                      pthread_create(&t, &attr, &large_stack_entry, &job) == 0;
    pthread_attr_destroy(&attr);
    if (!made) return false;
    pthread_join(t, nullptr);
    return true;
}

std::thread start_thread(std::string name, std::function<void()> body) {
    return std::thread([name = std::move(name), body = std::move(body)] { run_body(name, body); });
}

std::thread start_thread(std::string name, Priority priority, std::function<void()> body) {
    return std::thread([name = std::move(name), priority, body = std::move(body)] {
        set_current_thread_priority(priority);
        run_body(name, body);
    });
}

bool start_detached_thread(std::string name, std::function<void()> body) {
    try {
        start_thread(std::move(name), std::move(body)).detach();
        return true;
    } catch (const std::system_error&) {
        return false;
    }
}

bool start_short_thread(std::string name, std::function<void()> body) {
    if (short_thread_stacks().start(name, body)) return true;
    return start_detached_thread(std::move(name), std::move(body));
}

}  // namespace qvplat
