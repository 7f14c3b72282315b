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
        const std::string cut = name.substr(0, 15);
        pthread_setname_np(pthread_self(), cut.c_str());
    }
    body();
}

}  // namespace

std::thread start_thread(std::string name, std::function<void()> body) {
    return std::thread([name = std::move(name), body = std::move(body)] { run_body(name, body); });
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
