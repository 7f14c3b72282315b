#pragma once
// The sending part of the sender's run: from the loaded FFmpeg to the
// summary. Opens the device and encoders, the output and its connection,
// runs the loop that sends one picture per frame with its sound, and shuts
// everything down in order. Returns the run's exit code.
#include <string>

#include "link/pairing.h"
#include "platform/process/kernel_objects.h"
#include "sender/start/settings.h"
#include "sender/loop/stop_signals.h"

namespace qvsend {

namespace run {
class PicturePrep;
}

struct StreamStart {
    SenderSettings* settings = nullptr;
    const std::string* passphrase = nullptr;   // the SRT passphrase for --to-rx
    qvlink::Pairing pairing;                   // --to-rx: the paired Streaming PC
    StopChannels* stops = nullptr;
    qvplat::KernelHandle* stop_event = nullptr;
    run::PicturePrep* pictures = nullptr;      // its slate already drawing; else the run's own
};

// The FFmpeg load phase of the start-up: 0, or 3 after the listing.
int stream_load_ffmpeg(const SenderSettings& s);

int stream_run(StreamStart& in);

}  // namespace qvsend
