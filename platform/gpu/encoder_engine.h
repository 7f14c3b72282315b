#pragma once
// The stand-in for a graphics card's encoder engine. A card encodes beside
// the program that feeds it: a picture handed over is taken (its pool slot
// stays held) and the call returns; the packets come back later through
// avcodec_receive_packet. Here the software encoder runs on the engine's own
// thread, opened there so that the threads it makes are the engine's too
// (they take its thread's name, and their CPU counts to the encoder
// stand-in).
//
// Fault point: gpu.encoder.busy holds the engine up (no picture is taken
// from its queue) while it is armed, as a card busy with other work.
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

extern "C" {
#include <libavcodec/avcodec.h>
}

namespace qvplat::gpu {

class Texture;

// One picture handed to the engine.
struct EncodeJob {
    AVBufferRef* slot = nullptr;   // the frame's buffer: holds its pool slot until encoded
    AVBufferRef* pool = nullptr;   // keeps the pool, and so its texture, alive meanwhile
    Texture* texture = nullptr;
    std::uint32_t slice = 0;
    std::int64_t pts = 0;
    AVPictureType pict_type = AV_PICTURE_TYPE_NONE;
};

// What the engine drives; all but release run on the engine's thread.
struct EngineCalls {
    std::function<int()> open;                       // opens the software encoder
    std::function<int(const EncodeJob&)> encode;     // one picture into it
    std::function<int()> flush;                      // the end of its input
    std::function<int(AVPacket*)> receive;           // one packet out of it
    std::function<void(EncodeJob&)> release;         // lets go of a job's references
    std::function<AVPacket*()> packet_alloc;
    std::function<void(AVPacket**)> packet_free;
    std::function<void(AVPacket*, AVPacket*)> packet_move;   // (dst, src)
};

class EncoderEngine {
public:
    // Pictures waiting beside the one being encoded before a hand-over
    // waits: the card's look-ahead depth (its encoders' default delay).
    static constexpr std::size_t waiting_limit = 3;

    EncoderEngine() = default;
    EncoderEngine(const EncoderEngine&) = delete;
    EncoderEngine& operator=(const EncoderEngine&) = delete;
    ~EncoderEngine() { stop(); }

    // Starts the engine's thread, named `name`, and opens the encoder on it;
    // the open's result (below 0: the thread has ended again).
    int start(const std::string& name, EngineCalls calls);
    bool running() const { return thread_.joinable(); }
    // Takes the picture: 0; AVERROR_EOF after the flush; an error the
    // encoder gave for an earlier picture (reported once).
    int send(EncodeJob job);
    // The end of input: 0, or AVERROR_EOF when it was asked before.
    int flush();
    // 0 with a packet; AVERROR(EAGAIN) while none is ready; after the
    // flush it waits for the next packet, and AVERROR_EOF follows the last.
    int receive(AVPacket* pkt);
    // Ends the thread; pictures not yet encoded and packets not taken are
    // released.
    void stop();

private:
    void run();
    void take_packets();

    EngineCalls calls_;
    std::thread thread_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<EncodeJob> jobs_;
    std::deque<AVPacket*> packets_;
    bool opened_ = false;
    int open_result_ = 0;
    bool flush_asked_ = false;
    bool ended_ = false;   // the encoder gave its last packet
    bool stopping_ = false;
    int pending_error_ = 0;
};

}  // namespace qvplat::gpu
