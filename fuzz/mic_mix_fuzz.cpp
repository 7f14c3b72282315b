// Drives the mic-mix readers with arbitrary bytes: the key=value text of
// mic-mix.txt and the route body's number field, checking their promises.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "audio/mic_mix.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    qvaudio::MicMix rec;
    rec.muted = 7;  // a value the parser never writes
    rec.vol_db = 123.0f;
    const bool known = qvaudio::parse_key_values(text, rec);
    if (!known && (rec.muted != 7 || rec.vol_db != 123.0f)) __builtin_trap();
    if (known && rec.muted != 7 && rec.muted != 0 && rec.muted != 1) __builtin_trap();
    if (known && rec.vol_db != 123.0f && !(rec.vol_db >= -30.0f && rec.vol_db <= 20.0f)) __builtin_trap();
    double v = 0.0;
    if (qvaudio::json_number_field(text, "vol_db", v) && !std::isfinite(v)) __builtin_trap();
    const std::string json = qvaudio::mic_mix_json(rec, 1);
    if (json.size() > 80) __builtin_trap();
    return 0;
}
