/*
 * Starts threads whose body goes through run_body, which does the crash preparation and naming
 * first. The std::thread forms own their name and body, while run_on_large_stack lends its own to
 * the new thread and so has to wait for it.
 */
#include "platform/thread_start.h"

#include <pthread.h>

#include <system_error>
#include <utility>

#include "platform/crash.h"

namespace qvplat {
namespace {

void run_body(const std::string& name, const std::function<void()>& body) {
    crash_prepare_thread();
    if (!name.empty()) {
        // Linux takes at most 15 bytes and a NUL; a longer name would be refused whole, leaving
        // the thread without it.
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

}  // namespace

bool run_on_large_stack(std::string name, std::size_t stack_bytes, const std::function<void()>& body) {
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0) return false;
    // The job points at this call's name and body, which stay alive only because of the join
    // below.
    LargeStackJob job{&name, &body};
    pthread_t t;
    const bool made = pthread_attr_setstacksize(&attr, stack_bytes) == 0 &&
                      pthread_create(&t, &attr, &large_stack_entry, &job) == 0;
    pthread_attr_destroy(&attr);
    // False means that the body never ran.
    if (!made) return false;
    pthread_join(t, nullptr);
    return true;
}

std::thread start_thread(std::string name, std::function<void()> body) {
    return std::thread([name = std::move(name), body = std::move(body)] { run_body(name, body); });
}

std::thread start_thread(std::string name, Priority priority, std::function<void()> body) {
    return std::thread([name = std::move(name), priority, body = std::move(body)] {
        // This acts on the calling thread, so it has to run inside the new one.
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

}  // namespace qvplat
