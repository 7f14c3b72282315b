/*
 * Puts a counting layer between the SRT connection and the MPEG-TS demuxer. The demuxer pulls from
 * outer_, whose callback read() pulls from inner_ and feeds the same bytes to the table counter on
 * the way. open() builds this chain from the connection upwards, and close() takes it down from
 * the demuxer. The two report functions print their lines and flush them at once.
 */
#include "peer/media/ts_tap.h"

#include "peer/media/cue_scan.h"

namespace qvpeer {

namespace {
constexpr int tap_buffer = 64 * 1024;
}

TsTap::~TsTap() { release(); }

int TsTap::read(void* opaque, std::uint8_t* buf, int size) {
    auto* self = static_cast<TsTap*>(opaque);
    // Returns as soon as some bytes are there instead of filling buf, so a slow stream is not held
    // back.
    const int n = avio_read_partial(self->inner_, buf, size);
    if (n > 0) self->counter_.feed(buf, static_cast<std::size_t>(n));
    // libavformat expects a read callback to signal the end with AVERROR_EOF, not with 0; negative
    // errors pass through unchanged.
    return n == 0 ? AVERROR_EOF : n;
}

int TsTap::open(AVFormatContext** ic, const std::string& url, AVDictionary** opts) {
    release();
    counter_ = TableCounter{};
    // The context's interrupt callback goes along so that the wait for a connection can be broken
    // off. Options used here leave the dictionary; the rest stay for the demuxer.
    int r = avio_open2(&inner_, url.c_str(), AVIO_FLAG_READ, &(*ic)->interrupt_callback, opts);
    if (r >= 0) {
        auto* buf = static_cast<std::uint8_t*>(av_malloc(tap_buffer));
        if (buf) outer_ = avio_alloc_context(buf, tap_buffer, 0, this, &TsTap::read, nullptr, nullptr);
        if (!outer_) {
            // The buffer belongs to outer_ only once that was allocated, so it is freed by hand
            // here; av_free accepts null.
            av_free(buf);
            r = AVERROR(ENOMEM);
        }
    }
    if (r < 0) {
        avformat_free_context(*ic);
        *ic = nullptr;
        release();
        return r;
    }
    (*ic)->pb = outer_;
    // With pb already set the URL is not opened, and naming the format skips probing.
    r = avformat_open_input(ic, "", av_find_input_format("mpegts"), opts);
    if (r < 0) release();   // avformat_open_input freed the context
    return r;
}

void TsTap::close(AVFormatContext** ic) {
    // The demuxer must go first, as it still refers to outer_ through pb.
    avformat_close_input(ic);   // leaves a caller's I/O context alone
    release();
}

void TsTap::release() {
    if (outer_) {
        // avio_context_free does not free the buffer, and libavformat may have replaced the one
        // given at allocation, so the current pointer is the one to free.
        av_freep(&outer_->buffer);
        avio_context_free(&outer_);
    }
    if (inner_) avio_closep(&inner_);
}

void report_cues(std::FILE* out, int conn, const AVStream* st, const AVPacket* pkt) {
    if (!st || !pkt || !pkt->data || pkt->size <= 0) return;
    const auto size = static_cast<std::size_t>(pkt->size);
    std::vector<std::uint32_t> cues;
    switch (st->codecpar->codec_id) {
    case AV_CODEC_ID_H264: cues = scan_video_cues(pkt->data, size, false); break;
    case AV_CODEC_ID_HEVC: cues = scan_video_cues(pkt->data, size, true); break;
    case AV_CODEC_ID_AAC: cues = scan_aac_cues(pkt->data, size); break;
    default: return;
    }
    for (const std::uint32_t cue : cues)
        std::fprintf(out, "cue %d pid 0x%04x number %u pts %lld\n", conn, st->id, cue,
                     static_cast<long long>(pkt->pts));
    if (!cues.empty()) std::fflush(out);
}

void report_tables(std::FILE* out, int conn, const TableCounts& t) {
    std::fprintf(out, "tables %d packets %llu pat %llu pmt %llu sdt %llu first-pat %lld first-pmt %lld first-sdt %lld\n",
                 conn, static_cast<unsigned long long>(t.packets), static_cast<unsigned long long>(t.pat),
                 static_cast<unsigned long long>(t.pmt), static_cast<unsigned long long>(t.sdt),
                 static_cast<long long>(t.first_pat), static_cast<long long>(t.first_pmt),
                 static_cast<long long>(t.first_sdt));
    std::fflush(out);
}

}  // namespace qvpeer
