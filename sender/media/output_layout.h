#pragma once
// The sound layout of the opened output and what start-up decides from it:
// the capture mode that numbers the layout, the layout rebuilt from the
// streams once the header is written, the check against the layout the
// service name announced, and the sound-stream count of the "sending" line.
#include <cstddef>
#include <string>

#include "sender/media/output.h"
#include "sender/status/sender_state.h"
#include "sender/status/shared_records.h"

namespace qvsender {

// The command line's capture choice; the first that is set wins in this
// order: synthetic, card, display, test window, else a game window.
struct ModeFlags {
    bool synthetic = false;
    bool card = false;
    bool sound_only = false;   // capture card without a video stream
    bool display = false;
    bool test_window = false;
};
CaptureMode capture_mode(const ModeFlags& m);

// The layout of the output as opened: main stream (role 0), each extra
// track with its role, the separate microphone stream (role 2), read from
// the streams themselves. Streams beyond the layout's 8 entries are left out.
qvsend::CardLayout opened_layout(const OutputPlan& plan, const OutputStreams& out);

// Ends the cast's layout hand-over: in capture-card mode, when the Streaming
// PC asked for the layout, the opened layout must read exactly as the one
// announced (`announced` is empty when none was). False on a mismatch;
// otherwise the opened layout becomes the cast's layout (status mutex).
bool keep_cast_layout(qvsend::SenderState& st, bool card_mode, const std::string& announced,
                      const qvsend::CardLayout& opened);

inline constexpr const char* layout_mismatch_line =
    "capture-card sound: the opened tracks differ from the announced layout. Not sending.\n";

// Sound streams the output carries: the main one, the extra tracks and the
// microphone's own stream.
std::size_t sound_stream_count(const OutputStreams& out);

}  // namespace qvsender
