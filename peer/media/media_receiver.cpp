/*
 * Listens for one SRT connection at a time, decodes its streams and prints what it measures as
 * lines on stdout. media_main reads the options, starts a thread for commands on stdin and calls
 * serve in a loop. serve sends packets through decode to take_video or take_sound, which add to
 * one StreamStats per stream, and prints the totals when the connection ends. The stdin thread
 * acts only through the globals: g_quit and g_drop interrupt FFmpeg's blocking calls, while
 * g_marks and g_png_path are picked up as frames are decoded. The options are set before the first
 * serve and not changed afterwards.
 */
#include "peer/media/media_receiver.h"

#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <map>
#include <memory>
#include <string>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/dict.h>
}

#include <png.h>

#include <mutex>

#include "common/bytes/hex.h"
#include "link/pairing.h"
#include "peer/media/clip_tap.h"
#include "peer/media/live_state.h"
#include "peer/media/ts_tap.h"
#include "platform/system/clock.h"
#include "platform/sim/content.h"
#include "platform/process/thread_start.h"
#include "peer/media/tone_meter.h"

namespace qvpeer {

namespace {

// g_quit ends the program and is not cleared again. g_drop ends one connection, and media_main
// clears it before the next.
std::atomic<bool> g_quit{false};
std::atomic<bool> g_drop{false};
// A count instead of a flag, because each sound stream catches up with it separately through its
// own marks_seen.
std::atomic<std::size_t> g_marks{0};   // "mark" lines read so far
std::string g_live_path;               // --live: where the live state goes ("" none)

// The sound check's capture side (--soundcheck DIR); none without it.
std::unique_ptr<ClipTap> g_clip_tap;

// Guards g_png_path, which the stdin thread sets and take_video takes. A second request before the
// next picture replaces the first.
std::mutex g_png_mutex;
std::string g_png_path;   // where to save the next decoded picture ("" none)

// Writes a decoded 4:2:0 picture (BT.601 limited range) as an RGB PNG.
bool save_png(const AVFrame* fr, const std::string& path) {
    if (fr->format != AV_PIX_FMT_YUV420P && fr->format != AV_PIX_FMT_YUVJ420P) return false;
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return false;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png ? png_create_info_struct(png) : nullptr;
    volatile bool ok = false;   // survives libpng's longjmp
    // Built before setjmp, so a longjmp out of libpng does not skip its destructor.
    std::vector<std::uint8_t> row(static_cast<std::size_t>(fr->width) * 3);
    // setjmp returns 0 the first time. An error inside libpng jumps back here with another value,
    // so the body is skipped, ok stays false and the cleanup below still runs.
    if (png && info && setjmp(png_jmpbuf(png)) == 0) {
        png_init_io(png, f);
        png_set_IHDR(png, info, static_cast<png_uint_32>(fr->width), static_cast<png_uint_32>(fr->height), 8,
                     PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
        png_write_info(png, info);
        auto clamp = [](double v) { return static_cast<std::uint8_t>(v < 0 ? 0 : (v > 255 ? 255 : v + 0.5)); };
        for (int y = 0; y < fr->height; ++y) {
            const std::uint8_t* yp = fr->data[0] + y * fr->linesize[0];
            const std::uint8_t* up = fr->data[1] + (y / 2) * fr->linesize[1];
            const std::uint8_t* vp = fr->data[2] + (y / 2) * fr->linesize[2];
            for (int x = 0; x < fr->width; ++x) {
                // One chroma sample covers a block of 2 by 2 pixels, hence the halved x and y.
                // Luma 235 with both chroma values at 128 gives 1.164 * 219 = 254.9, which clamp
                // rounds to 255 in all three colours; luma 16 gives 0.
                const double c = 1.164 * (yp[x] - 16), d = up[x / 2] - 128, e = vp[x / 2] - 128;
                row[3 * x] = clamp(c + 1.596 * e);
                row[3 * x + 1] = clamp(c - 0.392 * d - 0.813 * e);
                row[3 * x + 2] = clamp(c + 2.017 * d);
            }
            png_write_row(png, row.data());
        }
        png_write_end(png, nullptr);
        ok = true;
    }
    png_destroy_write_struct(&png, &info);
    std::fclose(f);
    return ok;
}

// FFmpeg calls this while it blocks and gives up on a nonzero result. That is how a command gets
// through both while waiting for a caller and while waiting for a packet.
int interrupt_cb(void*) { return (g_quit || g_drop) ? 1 : 0; }

void say(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void say(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    std::vfprintf(stdout, fmt, ap);
    va_end(ap);
    // Flushed per call, since stdout to a pipe is otherwise buffered and a reader would get the
    // lines late.
    std::fflush(stdout);
}

// Running totals for one stream of one connection. Most fields grow until the summary, but
// recent_sq and recent_n start over at each live write. dec stays null when no decoder could be
// opened, and code that uses it tests for that.
struct StreamStats {
    int pid = 0;
    bool video = false;
    AVCodecContext* dec = nullptr;
    std::uint64_t frames = 0, keys = 0;
    std::uint64_t counters = 0;
    // The first and latest counter values read from pictures, -1 until one is read.
    std::int64_t first = -1, last = -1;
    bool increasing = true;
    std::uint64_t bright = 0, rises = 0;   // near-white pictures, and dark-to-white changes
    bool was_bright = false;
    double sum_sq = 0;
    // Sign changes of the first channel. A pure tone has two per cycle, which the summary turns
    // into a frequency.
    std::uint64_t samples = 0, crossings = 0;
    float prev = 0;
    std::string title;
    // Starts with no tones; serve replaces it with a meter for g_tones.
    ToneMeter tones{{}};
    std::size_t marks_seen = 0;
    // For the live state: the level since the last write, and when the counter last moved.
    double recent_sq = 0;
    std::uint64_t recent_n = 0;
    std::uint64_t counter_ms = 0;
    std::uint64_t frame_ms = 0;
    bool main_sound = false;  // the first sound stream: the one the sound check captures
};

// The test tones each sound stream is measured at (--tones).
std::vector<double> g_tones = {440, 660, 880, 1100};

// Takes the first 64 hex digits of the variable, after any separators, as a 32-byte secret and
// derives the passphrase from it. A missing, short or malformed value gives an empty string.
std::string passphrase_from_env() {
    const char* env = std::getenv("QUORVANE_PEER_SECRETS");
    if (!env) return {};
    std::string text = env;
    // Overwrites the value in the environment itself, after the copy above. A second call in the
    // same process would therefore find nothing.
    for (char* p = const_cast<char*>(env); *p; ++p) *p = '\0';
    const std::size_t start = text.find_first_not_of(", \t\n");
    if (start == std::string::npos || text.size() < start + 64) return {};
    std::uint8_t secret[32] = {};
    std::string hex = text.substr(start, 64);
    std::fill(text.begin(), text.end(), '\0');
    bool ok = true;
    for (int i = 0; i < 32 && ok; ++i) {
        auto nib = [&](char c) -> int {
            if (c >= '0' && c <= '9') return c - '0';
            if (c >= 'a' && c <= 'f') return c - 'a' + 10;
            if (c >= 'A' && c <= 'F') return c - 'A' + 10;
            ok = false;
            return 0;
        };
        // Two digits make one byte: "3f" becomes 3 * 16 + 15 = 63. A bad digit clears ok, which
        // stops the loop and discards the result.
        secret[i] = static_cast<std::uint8_t>(nib(hex[2 * i]) << 4 | nib(hex[2 * i + 1]));
    }
    std::fill(hex.begin(), hex.end(), '\0');
    std::string pass = ok ? qvlink::srt_passphrase(secret) : std::string();
    std::memset(secret, 0, sizeof secret);
    return pass;
}

void take_video(StreamStats& s, const AVFrame* fr) {
    ++s.frames;
    s.frame_ms = qvplat::tick_count_ms();
    std::string png;
    {
        std::lock_guard g(g_png_mutex);
        // The swap empties the global, so one request saves one picture. The file is written after
        // the lock is released, which keeps the stdin thread from waiting on the disk.
        png.swap(g_png_path);
    }
    if (!png.empty()) say("%s %s\n", save_png(fr, png) ? "saved" : "save-failed", png.c_str());
    if (fr->key_frame) ++s.keys;
    // Mean luma over every eighth pixel of every eighth row: white is 235.
    std::uint64_t sum = 0, n = 0;
    for (int y = 0; y < fr->height; y += 8)
        for (int x = 0; x < fr->width; x += 8, ++n) sum += fr->data[0][y * fr->linesize[0] + x];
    // Compares the mean with 200 without dividing. A 1920x1080 picture gives 240 * 135 = 32400
    // samples, so the sum has to pass 6480000.
    const bool white = n > 0 && sum > 200 * n;
    if (white) ++s.bright;
    // Counts only the first picture of a white run: dark, white, white, dark, white adds 3 to
    // bright and 2 to rises. A stream that opens on white counts as a rise too.
    if (white && !s.was_bright) ++s.rises;
    s.was_bright = white;
    const auto v = qvplat::sim::decode_counter(fr->data[0], fr->width, fr->height,
                                               static_cast<std::size_t>(fr->linesize[0]), qvplat::sim::PixelLayout::grey);
    // A picture without a readable counter still counts as a frame but leaves the counter fields
    // alone.
    if (!v) return;
    ++s.counters;
    // Must come before last is updated below. With values 7, 8, 8 the time moves at 7 and at the
    // first 8; the repeat leaves it alone and clears increasing for good.
    if (static_cast<std::int64_t>(*v) != s.last) s.counter_ms = qvplat::tick_count_ms();
    if (s.first < 0) s.first = *v;
    if (s.last >= 0 && static_cast<std::int64_t>(*v) <= s.last) s.increasing = false;
    s.last = *v;
}

void take_sound(StreamStats& s, const AVFrame* fr) {
    ++s.frames;
    // Frames in other sample formats are counted above but add nothing to the level, the tones or
    // the capture.
    if (fr->format != AV_SAMPLE_FMT_FLTP) return;
    // The measurements use the first channel only, while the clip tap is given all the planes.
    const float* ch0 = reinterpret_cast<const float*>(fr->data[0]);
    if (s.main_sound && g_clip_tap)
        g_clip_tap->sound(reinterpret_cast<const float* const*>(fr->data), fr->ch_layout.nb_channels, fr->nb_samples);
    for (int i = 0; i < fr->nb_samples; ++i) {
        const float x = ch0[i];
        s.sum_sq += static_cast<double>(x) * x;
        s.recent_sq += static_cast<double>(x) * x;
        if ((s.prev < 0) != (x < 0)) ++s.crossings;
        s.prev = x;
    }
    s.samples += static_cast<std::uint64_t>(fr->nb_samples);
    s.recent_n += static_cast<std::uint64_t>(fr->nb_samples);
    // Brings the meter up to date before this frame's samples go in, so a mark takes effect at a
    // frame boundary. With marks_seen at 1 and g_marks at 3, mark() runs twice.
    for (const std::size_t marks = g_marks.load(); s.marks_seen < marks; ++s.marks_seen) s.tones.mark();
    s.tones.add(ch0, static_cast<std::size_t>(fr->nb_samples));
}

std::string hex_pid(int pid) {
    char b[16];
    std::snprintf(b, sizeof b, "0x%04x", pid);
    return b;
}

// One connection: demux until it ends; false when the peer should quit.
// Feeds one packet (nullptr: end of stream) to the stream's decoder and takes
// every frame that comes out.
void decode(StreamStats& s, const AVPacket* pkt, AVFrame* fr) {
    if (avcodec_send_packet(s.dec, pkt) < 0) return;
    // One packet may yield no frame or several. Reading until the decoder has no more to give
    // leaves it ready to accept the next packet.
    while (avcodec_receive_frame(s.dec, fr) == 0) {
        if (s.video)
            take_video(s, fr);
        else
            take_sound(s, fr);
        av_frame_unref(fr);
    }
}

// Waits for a caller, receives until the stream ends or a command interrupts it, then prints the
// summaries. n numbers the attempt, and an empty pass leaves the passphrase option out.
void serve(const std::string& url, const std::string& pass, int n) {
    AVFormatContext* ic = avformat_alloc_context();
    // Set before opening, so that quit and drop also end the wait for a caller.
    ic->interrupt_callback.callback = &interrupt_cb;
    AVDictionary* opts = nullptr;
    if (!pass.empty()) av_dict_set(&opts, "passphrase", pass.c_str(), 0);
    // In microseconds: stream probing looks at 1.5 seconds of the feed at most.
    av_dict_set(&opts, "analyzeduration", "1500000", 0);
    TsTap tap;   // counts the programme tables of this connection
    int r = tap.open(&ic, url, &opts);
    av_dict_free(&opts);
    if (r < 0) {
        // An open that a command interrupted is not reported as a failure.
        if (!g_quit && !g_drop) {
            char e[128];
            av_strerror(r, e, sizeof e);
            say("listen-failed %d %s\n", n, e);
        }
        return;   // avformat_open_input freed the context
    }
    say("connected %d\n", n);
    avformat_find_stream_info(ic, nullptr);
    const AVDictionaryEntry* name = nullptr;
    const AVDictionaryEntry* provider = nullptr;
    if (ic->nb_programs > 0) {
        name = av_dict_get(ic->programs[0]->metadata, "service_name", nullptr, 0);
        provider = av_dict_get(ic->programs[0]->metadata, "service_provider", nullptr, 0);
    }
    say("service \"%s\" provider \"%s\"\n", name ? name->value : "", provider ? provider->value : "");
    // Sized once from the streams found by probing. Packets of a stream that turns up later have
    // an index past the end, and the read loop skips them.
    std::vector<StreamStats> stats(ic->nb_streams);
    bool have_main = false;
    for (unsigned i = 0; i < ic->nb_streams; ++i) {
        AVStream* st = ic->streams[i];
        auto& s = stats[i];
        s.pid = st->id;
        s.video = st->codecpar->codec_type == AVMEDIA_TYPE_VIDEO;
        if (st->codecpar->codec_type == AVMEDIA_TYPE_AUDIO && !have_main) have_main = s.main_sound = true;
        s.tones = ToneMeter(g_tones);
        if (const AVDictionaryEntry* t = av_dict_get(st->metadata, "title", nullptr, 0)) s.title = t->value;
        const AVCodec* codec = avcodec_find_decoder(st->codecpar->codec_id);
        if (s.video)
            say("stream %u pid 0x%04x codec %s size %dx%d\n", i, s.pid, avcodec_get_name(st->codecpar->codec_id),
                st->codecpar->width, st->codecpar->height);
        else
            say("stream %u pid 0x%04x codec %s rate %d channels %d\n", i, s.pid,
                avcodec_get_name(st->codecpar->codec_id), st->codecpar->sample_rate,
                st->codecpar->ch_layout.nb_channels);
        // The stream keeps its place in stats, so indexes still match and it gets a summary with
        // zero frames.
        if (!codec) continue;
        s.dec = avcodec_alloc_context3(codec);
        avcodec_parameters_to_context(s.dec, st->codecpar);
        // Freeing also sets s.dec to null, which the later checks rely on.
        if (avcodec_open2(s.dec, codec, nullptr) < 0) avcodec_free_context(&s.dec);
    }
    AVPacket* pkt = av_packet_alloc();
    AVFrame* fr = av_frame_alloc();
    std::string reason = "end";
    std::uint64_t live_written = 0;
    // Collects the live state from stats and the tap. Each call that writes also closes the
    // interval over which the sound levels are measured.
    auto write_live = [&] {
        if (g_live_path.empty()) return;
        LiveState l;
        l.at_ms = qvplat::tick_count_ms();
        l.conn = n;
        l.packets = tap.tables().packets;
        l.cc_gaps = tap.tables().cc_gaps;
        for (auto& st : stats) {
            if (st.video) {
                // Takes the first video stream that has decoded a picture; one still without
                // frames gives way to a later one.
                if (l.video_frames == 0) {
                    l.video_frames = st.frames;
                    l.frame_ms = st.frame_ms;
                    l.counter = st.last;
                    l.counter_ms = st.counter_ms;
                }
            } else {
                LiveTrack t;
                t.pid = st.pid;
                t.title = st.title;
                if (st.recent_n > 0) {
                    const double rms = std::sqrt(st.recent_sq / static_cast<double>(st.recent_n));
                    // An RMS of 0.1 gives 20 * log10(0.1) = -20 dB. Digital silence has no
                    // logarithm and is set to the floor of -120, the same as a track that got no
                    // samples.
                    t.db = rms > 0 ? std::max(-120.0, 20 * std::log10(rms)) : -120.0;
                }
                st.recent_sq = 0;
                st.recent_n = 0;
                l.audio.push_back(t);
            }
        }
        (void)write_live_state(g_live_path, live_state_json(l));
        // Set whether or not the write succeeded, so a failed write is tried again after the usual
        // interval.
        live_written = l.at_ms;
    };
    // Shows the new connection number before the first packet is read.
    write_live();
    for (;;) {
        r = av_read_frame(ic, pkt);
        if (r < 0) {
            char e[128];
            av_strerror(r, e, sizeof e);
            // Commands come before FFmpeg's own text, because an interrupted read also returns an
            // error.
            reason = g_drop ? "dropped" : (g_quit ? "quit" : e);
            break;
        }
        if (pkt->stream_index < 0 || static_cast<unsigned>(pkt->stream_index) >= stats.size()) {
            av_packet_unref(pkt);
            continue;
        }
        auto& s = stats[static_cast<std::size_t>(pkt->stream_index)];
        // Called for streams without a decoder too, as it records arrival and not content.
        if (g_clip_tap) g_clip_tap->packet();
        report_cues(stdout, n, ic->streams[pkt->stream_index], pkt);
        if (s.dec) decode(s, pkt, fr);
        av_packet_unref(pkt);
        // Tested only after a packet, so at_ms stands still while the feed is silent.
        if (qvplat::tick_count_ms() - live_written >= 500) write_live();
    }
    say("ended %d %s\n", n, reason.c_str());
    report_tables(stdout, n, tap.tables());
    for (auto& s : stats) {
        // Has to run before the summary lines, or the last frames would be absent from the totals.
        if (s.dec) decode(s, nullptr, fr);   // drains what the decoder still holds
        if (s.video) {
            say("summary %d pid 0x%04x frames %llu keys %llu counters %llu first %lld last %lld increasing %d\n", n,
                s.pid, static_cast<unsigned long long>(s.frames), static_cast<unsigned long long>(s.keys),
                static_cast<unsigned long long>(s.counters), static_cast<long long>(s.first),
                static_cast<long long>(s.last), s.increasing ? 1 : 0);
            say("bright %d pid 0x%04x frames %llu rises %llu\n", n, s.pid, static_cast<unsigned long long>(s.bright),
                static_cast<unsigned long long>(s.rises));
        } else {
            const double rms = s.samples ? std::sqrt(s.sum_sq / static_cast<double>(s.samples)) : 0.0;
            const double db = rms > 0 ? 20 * std::log10(rms) : -120.0;
            // Half the crossings divided by the seconds, counting 48000 samples as one second: 880
            // crossings in 48000 samples give 440 Hz.
            const double tone = s.samples ? s.crossings / 2.0 / (static_cast<double>(s.samples) / 48000.0) : 0.0;
            say("summary %d pid 0x%04x frames %llu level %.1f tone %.0f\n", n, s.pid,
                static_cast<unsigned long long>(s.frames), db, tone);
            std::string line = "tones " + std::to_string(n) + " pid " + hex_pid(s.pid) + " title \"" + s.title + "\"";
            for (std::size_t k = 0; k < s.tones.tones(); ++k) {
                char part[48];
                std::snprintf(part, sizeof part, " %.0f:%.1f", s.tones.freq(k), s.tones.tone_db(k));
                line += part;
            }
            line += " dropouts " + std::to_string(s.tones.dropouts()) + " longest " + std::to_string(s.tones.longest_dropout());
            say("%s\n", line.c_str());
            say("freq %d pid %s %.4f\n", n, hex_pid(s.pid).c_str(), s.tones.frequency());
            // Per-part lines appear only when the meter has more than one part; a single part
            // would repeat the totals.
            for (std::size_t k = 0; s.tones.parts() > 1 && k < s.tones.parts(); ++k) {
                std::string part = "tones-part " + std::to_string(n) + " pid " + hex_pid(s.pid) + " part " + std::to_string(k);
                for (std::size_t i = 0; i < s.tones.tones(); ++i) {
                    char word[48];
                    std::snprintf(word, sizeof word, " %.0f:%.1f", s.tones.freq(i), s.tones.part_db(i, k));
                    part += word;
                }
                char tail[96];
                std::snprintf(tail, sizeof tail, " dropouts %llu freq %.4f",
                              static_cast<unsigned long long>(s.tones.part_dropouts(k)), s.tones.part_frequency(k));
                part += tail;
                say("%s\n", part.c_str());
            }
        }
        if (s.dec) avcodec_free_context(&s.dec);
    }
    av_frame_free(&fr);
    av_packet_free(&pkt);
    tap.close(&ic);
}

}  // namespace

// Returns 2 for bad options or a missing secret, and 0 once quit or the end of stdin has stopped
// the loop.
int media_main(int argc, char** argv) {
    int port = 0;
    std::string bind = "0.0.0.0";
    bool from_pairing = false;
    int latency_ms = 180;
    // The port has to be argv[2]: a bare number further on is refused as an unknown option.
    for (int i = 2; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--bind" && i + 1 < argc) bind = argv[++i];
        else if (a == "--live" && i + 1 < argc) g_live_path = argv[++i];
        else if (a == "--passphrase-from-pairing") from_pairing = true;
        else if (a == "--latency-ms" && i + 1 < argc) latency_ms = std::atoi(argv[++i]);
        else if (a == "--soundcheck" && i + 1 < argc) g_clip_tap = std::make_unique<ClipTap>(argv[++i]);
        else if (a == "--tones" && i + 1 < argc) {
            g_tones.clear();
            for (const char* p = argv[++i]; *p;) {
                char* end = nullptr;
                const double hz = std::strtod(p, &end);
                // No progress by strtod means the text is not a number. For "440,660" it stops at
                // the comma, the line below steps over it, and 660 is read next.
                if (end == p || hz <= 0 || hz >= 24000) {
                    std::fprintf(stderr, "quorvane-peer: --tones takes frequencies like 440,660\n");
                    return 2;
                }
                g_tones.push_back(hz);
                p = *end == ',' ? end + 1 : end;
            }
        }
        else if (i == 2) port = std::atoi(argv[i]);
        else {
            std::fprintf(stderr, "quorvane-peer: unknown media option %s\n", a.c_str());
            return 2;
        }
    }
    // atoi gives 0 for text that is not a number, so that ends here as well.
    if (port <= 0 || port > 65535) {
        std::fprintf(stderr, "quorvane-peer: --media needs a port\n");
        return 2;
    }
    std::string pass = from_pairing ? passphrase_from_env() : std::string();
    // Stops here because serve would take the empty string to mean no passphrase and listen
    // without one.
    if (from_pairing && pass.empty()) {
        std::fprintf(stderr, "quorvane-peer: --passphrase-from-pairing needs a secret in QUORVANE_PEER_SECRETS\n");
        return 2;
    }
    // A Streaming PC takes the feed in as it comes, however busy the machine
    // the tests share: the receiver asks for a raised priority before SRT
    // starts its threads, which take it over (refused without the privilege,
    // and then it runs as before). The sound check's media bit and capture
    // come from this loop.
    (void)qvplat::set_current_thread_priority(qvplat::Priority::high);
    av_log_set_level(AV_LOG_QUIET);
    avformat_network_init();
    // FFmpeg's srt latency is in microseconds, so the default of 180 ms becomes 180000.
    const std::string url = "srt://" + bind + ":" + std::to_string(port) +
                            "?mode=listener&pbkeylen=16&latency=" + std::to_string(latency_ms * 1000);
    // Detached because getline can block for as long as stdin stays open, and the program must not
    // wait for it when it ends.
    qvplat::start_detached_thread("media-stdin", [] {
        std::string line;
        while (std::getline(std::cin, line)) {
            if (line == "drop") g_drop = true;
            if (line == "mark") g_marks.fetch_add(1);
            if (line.rfind("png ", 0) == 0) {
                std::lock_guard g(g_png_mutex);
                g_png_path = line.substr(4);
            }
            if (line == "quit") break;
        }
        // Reached by "quit" and by the end of stdin alike, so closing the pipe also stops the
        // receiver.
        g_quit = true;
    });
    say("listening %d\n", port);
    // n also advances over attempts that never connected, so the numbers printed as connected may
    // have gaps.
    for (int n = 1; !g_quit; ++n) {
        g_drop = false;
        serve(url, pass, n);
    }
    std::fill(pass.begin(), pass.end(), '\0');
    return 0;
}

}  // namespace qvpeer
