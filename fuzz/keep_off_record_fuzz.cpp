// Drives the keep-off record parsers with arbitrary bytes, checking their
// promises: a taken record has a valid target, session, generation and tag,
// and a refused one leaves the output as it was.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "audio/keep_off_watcher.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    qvaudio::ExcludeRecord rec;
    rec.name = "untouched";
    rec.generation = 77;
    if (qvaudio::parse_exclude_pid_text(text, rec)) {
        if (size > 200 || rec.generation == 0 || rec.session.size() != 16) __builtin_trap();
        if (rec.target != 0 && rec.target < 5) __builtin_trap();
        if (rec.target == 0 && rec.tag != 0) __builtin_trap();
        if (rec.name.find('\n') != std::string::npos) __builtin_trap();
    } else if (rec.name != "untouched" || rec.generation != 77) {
        __builtin_trap();
    }
    std::uint32_t pid = 0;
    std::string name;
    if (qvaudio::parse_exclude_entry(text, pid, name) && (size > 128 || (pid != 0 && pid < 5))) __builtin_trap();
    return 0;
}
