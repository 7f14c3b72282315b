#include "platform/gpu/encoder_engine.h"

#include <chrono>
#include <system_error>

#include "platform/fault.h"
#include "platform/process/thread_start.h"

namespace qvplat::gpu {

namespace {
// How often a held-up engine looks whether it may go on.
constexpr auto busy_look = std::chrono::milliseconds(1);
}  // namespace

int EncoderEngine::start(const std::string& name, EngineCalls calls) {
    stop();
    calls_ = std::move(calls);
    {
        std::lock_guard g(mutex_);
        opened_ = false;
        flush_asked_ = ended_ = stopping_ = false;
        pending_error_ = 0;
    }
    try {
        // A card's encoder is hardware of its own: the CPU's other work does
        // not hold it up. Its stand-in runs at the sending loop's priority
        // (the encoder's own threads, made on this one, inherit it), so a
        // busy machine starves it no sooner than the loop that feeds it.
        thread_ = qvplat::start_thread(name, qvplat::Priority::above_normal, [this] { run(); });
    } catch (const std::system_error&) {
        return AVERROR(EAGAIN);
    }
    std::unique_lock g(mutex_);
    changed_.wait(g, [this] { return opened_; });
    const int r = open_result_;
    g.unlock();
    if (r < 0) stop();
    return r;
}

void EncoderEngine::run() {
    const int r = calls_.open();
    std::unique_lock g(mutex_);
    open_result_ = r;
    opened_ = true;
    changed_.notify_all();
    if (r < 0) return;
    for (;;) {
        changed_.wait(g, [this] { return stopping_ || !jobs_.empty() || (flush_asked_ && !ended_); });
        while (!stopping_ && qvplat::fault::armed("gpu.encoder.busy")) changed_.wait_for(g, busy_look);
        if (stopping_) return;
        if (!jobs_.empty()) {
            EncodeJob job = jobs_.front();
            jobs_.pop_front();
            changed_.notify_all();   // room for the next hand-over
            g.unlock();
            const int e = calls_.encode(job);
            calls_.release(job);
            take_packets();
            g.lock();
            if (e < 0 && pending_error_ == 0) pending_error_ = e;
            continue;
        }
        g.unlock();
        calls_.flush();
        take_packets();
        g.lock();
        ended_ = true;
        changed_.notify_all();
    }
}

// Moves what the encoder has ready (after the flush: all up to its end)
// into the engine's queue.
void EncoderEngine::take_packets() {
    for (;;) {
        AVPacket* p = calls_.packet_alloc();
        if (!p) return;
        const int r = calls_.receive(p);
        if (r < 0) {
            calls_.packet_free(&p);
            return;
        }
        std::lock_guard g(mutex_);
        packets_.push_back(p);
        changed_.notify_all();
    }
}

int EncoderEngine::send(EncodeJob job) {
    std::unique_lock g(mutex_);
    if (flush_asked_) {
        g.unlock();
        calls_.release(job);
        return AVERROR_EOF;
    }
    if (const int e = pending_error_; e < 0) {
        pending_error_ = 0;
        g.unlock();
        calls_.release(job);
        return e;
    }
    changed_.wait(g, [this] { return stopping_ || jobs_.size() < waiting_limit; });
    jobs_.push_back(job);
    changed_.notify_all();
    return 0;
}

int EncoderEngine::flush() {
    std::lock_guard g(mutex_);
    if (flush_asked_) return AVERROR_EOF;
    flush_asked_ = true;
    changed_.notify_all();
    return 0;
}

int EncoderEngine::receive(AVPacket* pkt) {
    std::unique_lock g(mutex_);
    if (flush_asked_) changed_.wait(g, [this] { return !packets_.empty() || ended_ || stopping_; });
    if (packets_.empty()) return flush_asked_ ? AVERROR_EOF : AVERROR(EAGAIN);
    AVPacket* p = packets_.front();
    packets_.pop_front();
    g.unlock();
    calls_.packet_move(pkt, p);
    calls_.packet_free(&p);
    return 0;
}

void EncoderEngine::stop() {
    if (!thread_.joinable()) return;
    {
        std::lock_guard g(mutex_);
        stopping_ = true;
        changed_.notify_all();
    }
    thread_.join();
    std::deque<EncodeJob> jobs;
    std::deque<AVPacket*> packets;
    {
        std::lock_guard g(mutex_);
        jobs.swap(jobs_);
        packets.swap(packets_);
    }
    for (EncodeJob& j : jobs) calls_.release(j);
    for (AVPacket*& p : packets) calls_.packet_free(&p);
}

}  // namespace qvplat::gpu
