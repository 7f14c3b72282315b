#pragma once
// What the tray calls of the Music check and Stream Test runners, which
// arrive later than the tray: app/ fills the table at start-up, before the
// tray window and the server run; an unset member does nothing.
#include <functional>
#include <string>

namespace qv {

struct CheckRunnerHooks {
    std::function<bool()> musiccheck_running;
    std::function<std::string()> musiccheck_start;  // the refusal text, "" when a run started
    std::function<void()> musiccheck_cancel;
    // At exit: cancel both runners and wait a little for their threads.
    std::function<void()> stop_runners;
};

CheckRunnerHooks& check_runner_hooks();

}  // namespace qv
