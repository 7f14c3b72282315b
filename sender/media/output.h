#pragma once
// The output container: one MPEG-TS with the video stream (none in
// capture-card sound-only mode), the main sound stream, one stream per extra
// sound track and the separate microphone stream, with fixed stream ids,
// titles, the service name and provider, and the sound layout the Streaming
// PC reads to tell the tracks apart.
//
// OutputLayout and OutputTrack are this file's own small records; the
// sender's shared layout and sound-track records map onto them one to one.
#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "sender/start/ffmpeg_api.h"

namespace qvsender {

// The sound layout: the capture mode and one entry per sound stream.
struct OutputLayout {
    struct Entry {
        std::int32_t a = 0;   // stream index in the output
        std::int32_t b = 0;   // sample rate
        std::int32_t c = 0;   // channels
        std::int32_t d = 0;   // role
    };
    static constexpr std::size_t capacity = 8;
    std::uint32_t number = 0;
    std::array<Entry, capacity> entries{};
    std::uint64_t count = 0;
};

// "number,a,d,b,c,..." ("0" for an empty layout).
std::string layout_text(const OutputLayout& l);
// Appends {index, rate, channels, role}; nothing once 8 entries exist.
void add_layout_entry(OutputLayout& l, const AVStream* stream, int role);

enum class CaptureMode : std::uint32_t {
    whole_screen = 1,
    window = 2,
    card_sound_only = 3,
    card_placeholder = 4,
    synthetic = 5,   // also the test window
};

struct OutputTrack {
    std::string title;
    AVCodecContext* encoder = nullptr;
    bool has_device = false;   // a role track with its own playback device
};

struct OutputPlan {
    std::string url;
    bool sound_only = false;
    AVCodecContext* video = nullptr;
    AVCodecContext* main_sound = nullptr;
    std::string sound_source;            // --audio
    std::vector<OutputTrack> tracks;
    int music_track = -1;                // index into tracks, -1 none
    AVCodecContext* mic = nullptr;
    CaptureMode mode = CaptureMode::synthetic;
    bool layout_announced = false;       // the Streaming PC asked for the layout
    int srt_latency_ms = 0;
    std::string track_names;             // titles joined by "|"
};

struct OutputStreams {
    AVFormatContext* ctx = nullptr;
    AVStream* video = nullptr;
    AVStream* main_sound = nullptr;
    std::vector<AVStream*> extra;
    AVStream* mic = nullptr;
    OutputLayout layout;
    std::string announced_layout;   // the layout text in the service name, empty when not announced
};

// Role of an extra track, numbered as the sound sets number it
// (qvaudio::role_track_number): 4 the Music track; a role track by its title
// ("Music" 4, "Chat" 3, "Alerts" 5, else 1); any other track 1.
int track_role(const OutputTrack& t, bool is_music_track);

// The microphone's AAC encoder (mono, 96 kbit/s); null when it does not open.
CodecContextPtr open_mic_aac(const AVCodec* codec);

// Creates the container and its streams; false on any failure (the caller
// frees what was made with close_output).
bool open_output(const OutputPlan& plan, OutputStreams& out);
int write_output_header(AVFormatContext* ctx);
// Frees the context (closing its connection first when it has one).
void close_output(OutputStreams& out);

}  // namespace qvsender
