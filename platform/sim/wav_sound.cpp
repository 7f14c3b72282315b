/*
 * Turns a moment in time into a sample of a WAV file. wav_value looks for the decoded file in the
 * calling thread's own slot, then in a process-wide cache, and only then calls load; the time and
 * the rate pick the sample, wrapping at the end. A decoded Wav is const and shared, so threads
 * read its samples without a lock. A file that cannot be read or has another format becomes an
 * empty Wav, heard as silence.
 */
#include "platform/sim/wav_sound.h"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

namespace qvplat::sim {
namespace {

struct Wav {
    std::vector<float> samples;
    double rate = 48000.0;
};

std::uint32_t le32(const unsigned char* p) { return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<std::uint32_t>(p[3]) << 24); }
std::uint16_t le16(const unsigned char* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }

Wav load(const std::string& path) {
    Wav w;
    std::ifstream in(path, std::ios::binary);
    const std::vector<unsigned char> b((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (b.size() < 12 || std::memcmp(b.data(), "RIFF", 4) != 0 || std::memcmp(b.data() + 8, "WAVE", 4) != 0) return w;
    std::uint16_t format = 0, channels = 0, bits = 0;
    std::uint32_t rate = 0;
    std::size_t pos = 12;
    while (pos + 8 <= b.size()) {
        const std::uint32_t len = le32(b.data() + pos + 4);
        const std::size_t body = pos + 8;
        // The loop condition keeps body within the file, so the subtraction cannot wrap. A chunk
        // claiming more bytes than remain ends the walk.
        if (len > b.size() - body) break;
        // The format must be known before samples can be read, so a data chunk that comes before
        // any fmt chunk is skipped like an unknown one.
        if (std::memcmp(b.data() + pos, "fmt ", 4) == 0 && len >= 16) {
            format = le16(b.data() + body);
            channels = le16(b.data() + body + 2);
            rate = le32(b.data() + body + 4);
            bits = le16(b.data() + body + 14);
        } else if (std::memcmp(b.data() + pos, "data", 4) == 0 && channels > 0 && rate > 0) {
            const bool pcm16 = format == 1 && bits == 16, float32 = format == 3 && bits == 32;
            if (!pcm16 && !float32) return w;
            // A frame holds one sample of each channel: 16-bit stereo steps 2 * 2 = 4 bytes, of
            // which the first two are read. An incomplete last frame is dropped.
            const std::size_t frame = static_cast<std::size_t>(channels) * (bits / 8);
            for (std::size_t at = body; at + frame <= body + len; at += frame) {
                if (pcm16) {
                    w.samples.push_back(static_cast<std::int16_t>(le16(b.data() + at)) / 32768.0f);
                } else {
                    float f = 0.0f;
                    std::memcpy(&f, b.data() + at, 4);
                    w.samples.push_back(std::isfinite(f) ? f : 0.0f);
                }
            }
            w.rate = rate;
            return w;
        }
        // Chunks are padded to an even length, so a body of 5 bytes takes 6.
        pos = body + len + (len & 1);
    }
    return w;
}

}  // namespace

double wav_value(const std::string& path, double t) {
    // Asked for every sample, by raised capture threads among others: each
    // thread keeps the file it last used, so the shared lock is taken only
    // for another file (see audio_model).
    thread_local std::string t_path;
    thread_local std::shared_ptr<const Wav> t_wav;
    if (!t_wav || path != t_path) {
        static std::mutex lock;
        static std::map<std::string, std::shared_ptr<const Wav>> cache;
        std::lock_guard<std::mutex> hold(lock);
        auto& slot = cache[path];
        // Loading under the lock keeps two threads from reading the same file twice. A failed load
        // is stored too, so it is not tried again.
        if (!slot) slot = std::make_shared<const Wav>(load(path));
        t_wav = slot;
        t_path = path;
    }
    const std::shared_ptr<const Wav>& w = t_wav;
    // Written as !(t >= 0.0) so that NaN is caught along with negative times.
    if (w->samples.empty() || !(t >= 0.0)) return 0.0;
    const auto n = static_cast<std::uint64_t>(std::floor(t * w->rate));
    // At 48000 Hz, t = 0.5 gives n = 24000, which in a file of 10000 samples is sample 4000.
    return w->samples[n % w->samples.size()];
}

}  // namespace qvplat::sim
