/*
 * Builds the MPEG-TS output: the streams with their titles and ids, and the service text that
 * describes them. open_output prepares everything in memory, write_output_header then starts the
 * container, and close_output releases it. The layout is collected from the finished streams,
 * because it needs their indexes and codec parameters.
 */
#include "sender/media/output.h"

#include <cstdio>

#include "audio/track_names.h"

namespace qvsender {

namespace {

constexpr int pid_main_sound_only = 257;
constexpr int pid_first_extra = 258;
constexpr int pid_mic = 7681;

// The stream belongs to ctx, also when copying the parameters fails, and is freed with it. The
// time base is only a proposal: writing the header may change it, so packet times must be rescaled
// to the stream's value.
AVStream* add_stream(AVFormatContext* ctx, AVCodecContext* enc) {
    auto& f = ffmpeg();
    AVStream* st = f.avformat_new_stream(ctx, nullptr);
    if (!st) return nullptr;
    if (f.avcodec_parameters_from_context(st->codecpar, enc) < 0) return nullptr;
    st->time_base = enc->time_base;
    return st;
}

void set_title(AVStream* st, const std::string& title) { ffmpeg().av_dict_set(&st->metadata, "title", title.c_str(), 0); }

}  // namespace

std::string layout_text(const OutputLayout& l) {
    std::string s = std::to_string(l.number);
    for (std::uint64_t i = 0; i < l.count && i < OutputLayout::capacity; ++i) {
        const auto& e = l.entries[i];
        // The order is index, role, sample rate, channels. Number 1 with one stereo 48 kHz entry
        // at index 1 and role 0 gives "1,1,0,48000,2".
        for (std::int32_t v : {e.a, e.d, e.b, e.c}) s += "," + std::to_string(v);
    }
    return s;
}

void add_layout_entry(OutputLayout& l, const AVStream* st, int role) {
    // Entries past the capacity are dropped silently; the streams themselves remain in the output.
    if (!st || l.count >= OutputLayout::capacity) return;
    auto& e = l.entries[l.count++];
    e.a = st->index;
    e.b = st->codecpar->sample_rate;
    e.c = st->codecpar->ch_layout.nb_channels;
    e.d = role;
}

int track_role(const OutputTrack& t, bool is_music_track) {
    return qvaudio::role_track_number(t.title, t.has_device, is_music_track);
}

CodecContextPtr open_mic_aac(const AVCodec* codec) {
    auto& f = ffmpeg();
    if (!codec) return nullptr;
    CodecContextPtr c(f.avcodec_alloc_context3(codec));
    if (!c) return nullptr;
    c->sample_rate = 48000;
    c->sample_fmt = AV_SAMPLE_FMT_FLTP;
    c->bit_rate = 96000;
    // One tick per sample, so time stamps can be counted in samples.
    c->time_base = AVRational{1, 48000};
    f.av_channel_layout_default(&c->ch_layout, 1);
    if (f.avcodec_open2(c.get(), codec, nullptr) < 0) return nullptr;
    return c;
}

// Overwrites out at the start, so an earlier output must have gone through close_output. On
// failure out.ctx may already be allocated, and close_output frees it.
bool open_output(const OutputPlan& plan, OutputStreams& out) {
    auto& f = ffmpeg();
    out = OutputStreams{};
    if (f.avformat_alloc_output_context2(&out.ctx, nullptr, "mpegts", plan.url.c_str()) < 0 || !out.ctx) return false;
    if (!plan.sound_only) {
        // Streams are numbered in the order they are added, so video takes index 0 and the main
        // sound 1; with sound only, the main sound takes 0.
        if (!plan.video || !(out.video = add_stream(out.ctx, plan.video))) {
            out.video = nullptr;
            return false;
        }
    }
    if (!plan.main_sound || !(out.main_sound = add_stream(out.ctx, plan.main_sound))) {
        out.main_sound = nullptr;
        return false;
    }
    set_title(out.main_sound, plan.sound_source == "desktop" ? "Gaming PC sound" : "Game sound");
    if (plan.sound_only) out.main_sound->id = pid_main_sound_only;
    for (std::size_t i = 0; i < plan.tracks.size(); ++i) {
        AVStream* st = plan.tracks[i].encoder ? add_stream(out.ctx, plan.tracks[i].encoder) : nullptr;
        // A track without a stream fails the whole output, which keeps out.extra[i] in step with
        // plan.tracks[i] for the roles below.
        if (!st) return false;
        set_title(st, plan.tracks[i].title);
        // The first 15 extra tracks get ids 258 to 272; further ones keep the id they were created
        // with.
        if (plan.sound_only && i + 1 <= 15) st->id = pid_first_extra + static_cast<int>(i);
        out.extra.push_back(st);
    }
    if (plan.mic) {
        if (!(out.mic = add_stream(out.ctx, plan.mic))) return false;
        set_title(out.mic, "Mic");
        out.mic->id = pid_mic;
        out.mic->avg_frame_rate = plan.mic->framerate;
    }
    char suffix[24] = "";
    if (plan.srt_latency_ms > 0) std::snprintf(suffix, sizeof suffix, "; srt-ms=%d", plan.srt_latency_ms);
    char name[96];
    std::snprintf(name, sizeof name, "%s%s", "Quorvane Sender", suffix);
    std::string service = name;

    out.layout = OutputLayout{};
    out.layout.number = static_cast<std::uint32_t>(plan.mode);
    add_layout_entry(out.layout, out.main_sound, 0);
    for (std::size_t i = 0; i < out.extra.size(); ++i)
        add_layout_entry(out.layout, out.extra[i],
                         track_role(plan.tracks[i], plan.music_track == static_cast<int>(i)));
    if (out.mic) add_layout_entry(out.layout, out.mic, 2);
    if (plan.layout_announced) {
        out.announced_layout = layout_text(out.layout);
        service += "; card-layout=" + out.announced_layout;
    }

    // Must be set before the header is written, since the muxer takes the service name and
    // provider from this metadata then. av_dict_set copies the text, so the local strings may go.
    f.av_dict_set(&out.ctx->metadata, "service_name", service.c_str(), 0);
    f.av_dict_set(&out.ctx->metadata, "service_provider", plan.track_names.empty() ? "-" : plan.track_names.c_str(), 0);
    return true;
}

// open_output opens no I/O, so ctx->pb has to be set before this call. A negative result means
// failure.
int write_output_header(AVFormatContext* ctx) { return ffmpeg().avformat_write_header(ctx, nullptr); }

void close_output(OutputStreams& out) {
    auto& f = ffmpeg();
    if (out.ctx) {
        // Freeing the context does not close its I/O, so that comes first. The reset afterwards
        // makes a second call do nothing.
        if (out.ctx->pb) f.avio_closep(&out.ctx->pb);
        f.avformat_free_context(out.ctx);
    }
    out = OutputStreams{};
}

}  // namespace qvsender
