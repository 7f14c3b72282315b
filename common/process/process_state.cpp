/*
 * Keeps the command line in one static vector; recording it again replaces the contents behind
 * references already handed out.
 */
#include "common/process/process_state.h"

namespace qv {
namespace {

std::vector<std::string>& arguments() {
    static std::vector<std::string> args;
    return args;
}

}  // namespace

const std::vector<std::string>& process_arguments() { return arguments(); }

void set_process_arguments(int argc, const char* const* argv) {
    auto& args = arguments();
    args.clear();
    // Null entries become empty strings, keeping the indexes.
    for (int i = 0; i < argc; ++i) args.emplace_back(argv[i] != nullptr ? argv[i] : "");
}

}  // namespace qv
