#pragma once
// The preview routes of the tray's local API: the source list that also says
// what to show (/api/sources), tile pictures (/api/preview/<tile>.jpg), the
// microphone level (/api/levels) and the paused answer they share.
#include <string>
#include <string_view>
#include <vector>

#include "capture/monitor_numbering.h"
#include "tray/preview/preview_host.h"
#include "web/api_slots.h"

namespace qvpvhost {

// 409 {"error":...,"paused":reason}.
qvweb::ApiReply preview_paused_json(const std::string& reason);

// The four preference members the source list uses.
struct PreviewPrefs {
    std::string camera, mic, camera_name, mic_name;
};

// GET /api/sources with its query (screens, cam, mic, w, grant).
qvweb::ApiReply preview_sources_api(PreviewHost& host, std::string_view query, const PreviewPrefs& prefs,
                                    const std::vector<qvcap::DisplayOutput>& outputs);

// GET /api/preview/<tile>.jpg: path is the whole request path.
qvweb::ApiReply preview_frame_api(PreviewHost& host, std::string_view path);

// GET /api/levels.
qvweb::ApiReply preview_levels_api(PreviewHost& host);

}  // namespace qvpvhost
