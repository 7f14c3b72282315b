#pragma once
// A small MPEG-TS reader for tests: the program's stream PIDs and types from
// PAT/PMT, the service name and provider from the SDT, and packet counts.
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace qvtest {

struct TsStream {
    int pid = 0;
    int type = 0;   // 0x1B H.264, 0x24 HEVC, 0x0F AAC (ADTS)
};

struct TsSummary {
    std::vector<TsStream> streams;          // PMT order
    std::string service_name, service_provider;
    std::map<int, int> packets;             // per PID
    int pat_count = 0;
    int first_pid = -1;                     // the file's first packet
    std::map<int, std::vector<std::int64_t>> pes_pts;   // per PID: each PES start's PTS (90 kHz)
    bool ok = false;                        // sync bytes and a PMT were found
};

TsSummary read_ts(const std::string& bytes);

}  // namespace qvtest
