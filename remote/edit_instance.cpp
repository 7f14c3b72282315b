// The tray's one edit Play, and the /api/edit/ route that reaches it.
#include <cstdio>

#include "link/pair_file.h"
#include "platform/system/clock.h"
#include "remote/edit_play.h"
#include "remote/edit_route.h"
#include "remote/edit_watchdog.h"
#include "web/api_slots.h"

namespace qvedplay {
namespace {

Play& configured(Play& play) {
    play.clock = [] { return static_cast<std::int64_t>(qvplat::tick_count_ms()); };
    play.log = [](const std::string& line) {
        std::fputs((line + "\n").c_str(), stdout);
        std::fflush(stdout);
    };
    return play;
}

// Members are built in order and destroyed in reverse: the watchdog is
// joined before the Play and the link go.
struct EditInstance {
    QvLink link{[] { return qvlink::current_pairing(); }};
    Play play{&link};
    IdleWatchdog watchdog{configured(play)};
};

}  // namespace

Play& edit_play() {
    static EditInstance instance;
    return instance.play;
}

qvweb::ApiReply edit_route(const qvweb::ApiRequest& request) {
    qvweb::ApiReply reply;
    int status = 200;
    edit_play().api(reply.body, request.method, request.path, request.arg(), status);
    reply.status = status;
    return reply;
}

void fill_edit_slots() { qvweb::api_slots().edit = edit_route; }

}  // namespace qvedplay
