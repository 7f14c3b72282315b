#pragma once
// The receiver's view of the raw MPEG-TS: the SRT connection is opened
// through a tap that counts the programme tables of every byte the demuxer
// reads, and each demuxed packet is searched for sync-cue markers.
#include <cstdio>
#include <string>

extern "C" {
#include <libavformat/avformat.h>
}

#include "peer/media/table_count.h"

namespace qvpeer {

class TsTap {
public:
    TsTap() = default;
    TsTap(const TsTap&) = delete;
    TsTap& operator=(const TsTap&) = delete;
    ~TsTap();

    // Like avformat_open_input on url (the context is allocated, with its
    // interrupt callback set): waits for the connection and opens the MPEG-TS
    // demuxer over the tap. On failure the context is freed and set to null.
    int open(AVFormatContext** ic, const std::string& url, AVDictionary** opts);
    // Closes the demuxer, the tap and the connection.
    void close(AVFormatContext** ic);

    const TableCounts& tables() const { return counter_.counts(); }

private:
    static int read(void* opaque, std::uint8_t* buf, int size);
    void release();

    AVIOContext* inner_ = nullptr;   // the SRT connection
    AVIOContext* outer_ = nullptr;   // what the demuxer reads
    TableCounter counter_;
};

// "cue <conn> pid 0x<pid> number <cue> pts <pts>" for each marker in pkt.
void report_cues(std::FILE* out, int conn, const AVStream* st, const AVPacket* pkt);

// "tables <conn> packets <p> pat <n> pmt <n> sdt <n> first-pat <i> first-pmt <i> first-sdt <i>"
void report_tables(std::FILE* out, int conn, const TableCounts& t);

}  // namespace qvpeer
