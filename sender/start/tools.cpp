#include "sender/start/tools.h"

#include <cstdio>
#include <stdexcept>

#include "audio/sound_tools.h"
#include "capture/anticheat.h"
#include "capture/capture_devices.h"
#include "common/text/text.h"
#include "platform/audio/com_scope.h"
#include "platform/fault.h"
#include "sender/start/exit_code.h"

namespace qvsend {

int run_device_list_tool() {
    // The component platform first, as for the sound tools: its failure escapes (exit 10).
    qvplat::ComScope com;
    if (!com.ok()) throw std::runtime_error("the device list cannot start the component platform");
    // The device list's media start-up can fail on a machine without it.
    if (qvplat::fault::hit("devices.startup.fail")) return exit_no_devices;
    const std::string out = qvcap::device_lists_tool_output();
    std::fwrite(out.data(), 1, out.size(), stdout);
    std::fflush(stdout);
    return exit_ok;
}

int run_audio_tool(const SenderSettings& s) {
    if (qvcap::anticheat_safe_active() || qvcap::anticheat_probe() != 0) {
        std::fputs("App audio tools are unavailable while anti-cheat is running\n", stderr);
        return exit_refused;
    }
    // A component platform that cannot start is an escaping failure (exit 10).
    qvplat::ComScope com;
    if (!com.ok()) throw std::runtime_error("the sound tools cannot start the component platform");
    const std::string app = qv::to_utf8(s.tool_app);
    switch (s.tool) {
    case Tool::list_apps: return qvaudio::print_sound_apps(s.with_pid);
    case Tool::list_audio: return qvaudio::print_audio_sessions();
    case Tool::local_levels: return qvaudio::local_levels(app);
    case Tool::app_volume: return qvaudio::set_app_volume(app, s.tool_volume);
    default: return exit_refused;
    }
}

}  // namespace qvsend
