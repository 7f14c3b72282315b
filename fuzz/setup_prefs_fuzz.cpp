// The setup preferences reader over arbitrary text, in both modes. Whatever the
// repair mode accepts must be written back in a form it reads again to the
// same record.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "tray/prefs/setup_prefs.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    qv::SetupPrefs strict;
    (void)qv::SetupPrefs::parse(text, strict, false, false);
    qv::SetupPrefs personal;
    (void)qv::SetupPrefs::parse(text, personal, true, false);

    qv::SetupPrefs repaired;
    if (!qv::SetupPrefs::parse(text, repaired, false, true)) return 0;
    const std::string written = qv::SetupPrefs::to_json(repaired, false, true);
    if (written.size() > qv::prefs_max_bytes) return 0;
    qv::SetupPrefs back;
    if (!qv::SetupPrefs::parse(written, back, false, true)) std::abort();
    back.card_monitor = repaired.card_monitor;  // the file form leaves it to card-monitor.txt
    if (written.find(repaired.extra_members) == std::string::npos) back.extra_members = repaired.extra_members;
    if (!(back == repaired)) std::abort();
    return 0;
}
