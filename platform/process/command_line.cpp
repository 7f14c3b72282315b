/*
 * Splits a command line into arguments and joins arguments into one, quoting those after the
 * program name so that the splitter gives them back unchanged.
 */
#include "platform/process/process.h"
#include "platform/process/command_line_rules.h"

namespace qvplat {
std::vector<std::string> split_command_line(std::string_view s) { return split_command_line_units(s); }

std::string quote_command_line_arg(std::string_view arg) {
    // An empty argument needs its quotes, or it would vanish among the separating blanks.
    if (!arg.empty() && arg.find_first_of(" \t\n\v\"") == std::string_view::npos) return std::string(arg);
    std::string out = "\"";
    std::size_t backslashes = 0;
    for (char c : arg) {
        if (c == '\\') {
            ++backslashes;
            continue;
        }
        if (c == '"') {
            // One backslash before a quote becomes three, which the splitter reads as one
            // backslash and a literal quote.
            out.append(2 * backslashes + 1, '\\');
        } else {
            out.append(backslashes, '\\');
        }
        backslashes = 0;
        out.push_back(c);
    }
    out.append(2 * backslashes, '\\');
    out.push_back('"');
    return out;
}

std::string join_command_line(const std::vector<std::string>& argv) {
    std::string out;
    for (std::size_t k = 0; k < argv.size(); ++k) {
        if (k > 0) out.push_back(' ');
        if (k == 0) {
            // The program name has no escapes: quote it whole when it has blanks.
            const bool blanks = argv[0].empty() || argv[0].find_first_of(" \t") != std::string::npos;
            out += blanks ? "\"" + argv[0] + "\"" : argv[0];
        } else {
            out += quote_command_line_arg(argv[k]);
        }
    }
    return out;
}

}  // namespace qvplat
