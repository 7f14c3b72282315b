#pragma once
// One capture thread per source kind fills one SoundSource: process loopback
// ("game", "desktop", "except", "music") or device loopback ("system",
// "endpoint:<id>"), with a status text and retries by kind.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "audio/capture_state.h"
#include "audio/sound_source.h"
#include "platform/audio/sound_capture.h"

namespace qvaudio {

struct CaptureStatus {
    std::mutex lock;
    std::string text = "starting";
    std::string get();
};

// What a capture needs from the machine; the defaults use the platform's
// sound service, the anti-cheat gate and the real clock. Tests swap them.
struct CaptureBackend {
    std::function<qvplat::HResult(std::uint32_t pid, qvplat::ProcessLoopback mode, std::unique_ptr<qvplat::SoundCapture>& out)>
        open_process;
    // Opens loopback of a playback endpoint; name gets its friendly name.
    std::function<bool(const std::string& id, std::unique_ptr<qvplat::SoundCapture>& out, std::string& name)> open_playback_endpoint;
    // False when the devices cannot be checked; id empty when none is default.
    std::function<bool(std::string& id)> default_playback_endpoint_id;
    std::function<bool()> anticheat_holds;
    std::function<double()> now;
    std::function<void(int ms)> sleep_ms;
    std::function<void(const std::string&)> print;
    std::uint32_t self_pid = 0;
};

struct CaptureEnv {
    CaptureBackend backend;
    KeepOffState* keep_off = nullptr;
    SoundRoles* roles = nullptr;
    DeviceClaims* claims = nullptr;
    const std::atomic<bool>* sender_stop = nullptr;
};

// The sender's tables, the platform sound service and the real clock.
CaptureEnv& default_capture_env();
KeepOffState& keep_off_state();
SoundRoles& sound_roles();

struct CaptureArgs {
    std::string kind;
    std::uint32_t pid = 0;
    SoundSource* source = nullptr;
    CaptureStatus* status = nullptr;
    const std::atomic<bool>* stop = nullptr;  // the sound set's
    bool allow_device_fallback = false;
};

// Replaces the status text when it differs (printed in sound-channels mode).
void set_capture_status(const CaptureArgs& a, CaptureEnv& env, const std::string& text);

// One attempt: 0 stopped, 1 could not start, 2 lost.
int capture_sound_once(const CaptureArgs& a, CaptureEnv& env);
// The thread body: attempts with a one-second wait between them, by kind.
void sound_capture_thread(const CaptureArgs& a, CaptureEnv& env);

}  // namespace qvaudio
