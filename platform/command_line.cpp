/*
 * Turns a command line into arguments and back. Splitting takes the first token as a program name
 * without escapes, then reads the others by the backslash-and-quote rules. Joining quotes every
 * later argument in the way that splitting undoes, so the quoting and the parsing rules here must
 * change together.
 */
#include "platform/process.h"

namespace qvplat {
namespace {

bool is_blank(char c) { return c == ' ' || c == '\t'; }

}  // namespace

std::vector<std::string> split_command_line(std::string_view s) {
    std::vector<std::string> args;
    std::size_t i = 0;
    while (i < s.size() && is_blank(s[i])) ++i;
    // An empty or all-blank line gives no arguments at all, not an empty program name.
    if (i == s.size()) return args;

    // The program name: no escapes, a quote runs to the next quote.
    std::string first;
    if (s[i] == '"') {
        ++i;
        while (i < s.size() && s[i] != '"') first.push_back(s[i++]);
        // Steps over the closing quote if there is one. Text right behind it starts a new
        // argument: "a"b gives a and b.
        if (i < s.size()) ++i;
    } else {
        while (i < s.size() && !is_blank(s[i])) first.push_back(s[i++]);
    }
    args.push_back(std::move(first));

    for (;;) {
        while (i < s.size() && is_blank(s[i])) ++i;
        if (i == s.size()) break;
        std::string arg;
        bool quoted = false;
        while (i < s.size() && (quoted || !is_blank(s[i]))) {
            if (s[i] == '\\') {
                std::size_t n = 0;
                while (i < s.size() && s[i] == '\\') {
                    ++n;
                    ++i;
                }
                // Backslashes are special only before a quote. Each pair yields one, and an odd
                // one left over makes the quote literal: three and a quote give \". After an even
                // run the quote stays unread, and the next pass takes it as a delimiter.
                if (i < s.size() && s[i] == '"') {
                    arg.append(n / 2, '\\');
                    if (n % 2 == 1) {
                        arg.push_back('"');
                        ++i;
                    }
                } else {
                    arg.append(n, '\\');
                }
            } else if (s[i] == '"') {
                if (quoted && i + 1 < s.size() && s[i + 1] == '"') {
                    arg.push_back('"');  // "" inside a group is a literal quote
                    i += 2;
                } else {
                    // A delimiter adds no character, so a"b c"d gives ab cd, and "" standing alone
                    // gives an empty argument.
                    quoted = !quoted;
                    ++i;
                }
            } else {
                arg.push_back(s[i++]);
            }
        }
        args.push_back(std::move(arg));
    }
    return args;
}

std::string quote_command_line_arg(std::string_view arg) {
    if (!arg.empty() && arg.find_first_of(" \t\n\v\"") == std::string_view::npos) return std::string(arg);
    std::string out = "\"";
    std::size_t backslashes = 0;
    for (char c : arg) {
        if (c == '\\') {
            ++backslashes;
            continue;
        }
        if (c == '"') {
            // Doubles the pending backslashes and adds one to escape the quote: \" is written as
            // \\\".
            out.append(2 * backslashes + 1, '\\');
        } else {
            out.append(backslashes, '\\');
        }
        backslashes = 0;
        out.push_back(c);
    }
    // Trailing backslashes now stand before the closing quote, so they are doubled to keep it a
    // delimiter.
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
