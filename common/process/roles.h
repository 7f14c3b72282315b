#pragma once
// The process-wide pieces the three roles share live in this folder: the role
// entry points, the sender's stop event, the process state (arguments, exit
// flags), the crash handler's installation, child processes, the tray's shared
// sender-control state, the stop-generation text and the crash marks. The
// entry in app/ only composes them.
//
// The main functions of the three process roles. The process entry picks one
// from the command line and returns what it returns as the process exit code.
// Each role's own folder defines its function.
namespace qv {

// The tray role, the default. It reads the command line itself
// (process_arguments(), common/process/process_state.h).
int tray_main();

// The sender role's main function; argv[0] is the program path.
int run(int argc, char** argv);

// The preview role's main function; argv[0] is the program path.
int preview_main(int argc, char** argv);

// Fills the web API's route slots with the handlers of the later subsystems
// (streaming-PC features, checks, reports, updates); called once before the
// tray starts its server.
void fill_feature_slots();

}  // namespace qv
