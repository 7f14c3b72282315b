#include "audio/app_sound.h"

#include "platform/process/thread_start.h"

namespace qvaudio {

AppSound::AppSound(std::string name, CaptureEnv* env) : name_(std::move(name)), env_(env ? env : &default_capture_env()) {}

AppSound::~AppSound() { stop(); }

void AppSound::join_all() {
    stop_.store(true);
    for (auto& t : threads_)
        if (t.joinable()) t.join();
    threads_.clear();
}

void AppSound::stop() {
    std::lock_guard<std::mutex> hold(control_lock_);
    join_all();
}

void AppSound::start(const std::string& kind, const std::vector<std::uint32_t>& pids, bool allow_device_fallback) {
    std::lock_guard<std::mutex> hold(control_lock_);
    join_all();
    stop_.store(false);
    mixer_.clear();
    sources_.clear();
    {
        std::lock_guard<std::mutex> texts(status_lock_);
        status_.clear();  // no thread is left that could write a text
    }
    pids_ = pids;
    for (std::size_t i = 0; i < pids.size(); ++i) {
        CaptureStatus* added = nullptr;
        {
            std::lock_guard<std::mutex> texts(status_lock_);
            added = &status_.emplace_back();
        }
        CaptureStatus& st = *added;
        auto src = std::make_unique<SoundSource>();
        mixer_.add(src.get());
        CaptureArgs args{kind, pids[i], src.get(), &st, &stop_, allow_device_fallback && i == 0};
        sources_.push_back(std::move(src));
        try {
            // Raised above the sending loop: a starved capture runs its source dry.
            threads_.push_back(qvplat::start_thread("sound " + kind, qvplat::Priority::high,
                                                    [args, env = env_] { sound_capture_thread(args, *env); }));
        } catch (const std::system_error&) {
            // Fewer threads; the text tells why this one is silent.
            std::lock_guard<std::mutex> text_hold(st.lock);
            st.text = "no sound: could not start a capture thread";
        }
    }
}

std::string AppSound::status_text() {
    std::lock_guard<std::mutex> hold(status_lock_);
    if (status_.empty()) return "not running";
    std::string first = status_.front().get();
    if (status_.size() >= 2) first += " x" + std::to_string(status_.size()) + " processes";
    return first;
}

std::string AppSound::latest_status() {
    // The status lock only: a restart holds the control lock while it joins
    // the old threads, and the main loop must not wait for that.
    std::lock_guard<std::mutex> hold(status_lock_);
    return status_.empty() ? std::string() : status_.front().get();
}

std::vector<std::uint32_t> AppSound::pids() {
    std::lock_guard<std::mutex> hold(control_lock_);
    return pids_;
}

void AppSound::set_pids(const std::vector<std::uint32_t>& pids) {
    std::lock_guard<std::mutex> hold(control_lock_);
    pids_ = pids;
}

}  // namespace qvaudio
