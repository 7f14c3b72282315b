/*
 * Two command-line tools that return exit codes: one prints the capture device lists to standard
 * output, the other refuses while anti-cheat is detected and otherwise reports that audio devices
 * cannot be listed.
 */
#include "sender/tools.h"

#include <cstdio>

#include "capture/anticheat.h"
#include "capture/capture_devices.h"
#include "platform/fault.h"
#include "sender/exit_code.h"

namespace qvsend {

int run_device_list_tool() {
    // The device list's media start-up can fail on a machine without it.
    if (qvplat::fault::hit("devices.startup.fail")) return exit_no_devices;
    const std::string out = qvcap::device_lists_tool_output();
    std::fwrite(out.data(), 1, out.size(), stdout);
    std::fflush(stdout);
    return exit_ok;
}

int audio_devices_unlisted() {
    std::fputs("the audio devices cannot be listed (no sound engine in this build)\n", stderr);
    return exit_no_ffmpeg;
}

int run_audio_tool(const SenderSettings& s) {
    (void)s;
    // Either sign is enough to refuse: safe mode being active, or any nonzero probe result.
    if (qvcap::anticheat_safe_active() || qvcap::anticheat_probe() != 0) {
        std::fputs("App audio tools are unavailable while anti-cheat is running\n", stderr);
        return exit_refused;
    }
    return audio_devices_unlisted();
}

}  // namespace qvsend
