// The preview role's entry: the arguments after the program path, standard
// input and output as the pipes, and the sender's stop event.
#include <string>
#include <vector>

#include "common/process/roles.h"
#include "common/process/stop_event.h"
#include "capture/preview/preview_process.h"

namespace qv {

int preview_main(int argc, char** argv) {
    std::vector<std::string> args;
    for (int i = 1; i < argc; ++i) args.emplace_back(argv[i] ? argv[i] : "");
    qvcap::PreviewIo io;
    io.sender_runs = sender_stop_event_exists;
    return qvcap::preview_run(args, io);
}

}  // namespace qv
