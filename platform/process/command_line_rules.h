#pragma once
// The one splitter of a Windows command line into its arguments, by the rules
// of the system's own splitter (CommandLineToArgvW). Only blanks, tabs, quotes
// and backslashes are special, so the same rules serve UTF-8 bytes and UTF-16
// units; every other unit is copied as it is.
//
// - The program (first argument): when the line starts with '"', everything
//   up to the next '"' (no escapes); otherwise everything up to the first
//   blank or tab. A line that starts with a blank or tab has an empty program.
// - Later arguments are separated by runs of blanks and tabs outside quotes.
// - 2n backslashes before '"' give n backslashes, and the quote opens or
//   closes a quoted part; 2n+1 backslashes before '"' give n backslashes and a
//   literal '"'. Backslashes not before '"' are literal.
// - Inside a quoted part, a run of quotes counts modulo three: every third
//   quote is a literal '"' ("" inside quotes gives '"' and ends the part).
// - An empty line gives no arguments.
#include <string>
#include <string_view>
#include <vector>

namespace qvplat {

template <class Char>
std::vector<std::basic_string<Char>> split_command_line_units(std::basic_string_view<Char> line) {
    using Text = std::basic_string<Char>;
    const auto blank = [](Char c) { return c == Char(' ') || c == Char('\t'); };
    const Char quote = Char('"');
    const Char backslash = Char('\\');
    std::vector<Text> args;
    if (line.empty()) return args;

    std::size_t i = 0;
    Text program;
    if (line[0] == quote) {
        ++i;
        while (i < line.size() && line[i] != quote) program += line[i++];
        if (i < line.size()) ++i;  // the closing quote
    } else {
        while (i < line.size() && !blank(line[i])) program += line[i++];
    }
    args.push_back(std::move(program));

    while (i < line.size() && blank(line[i])) ++i;
    while (i < line.size()) {
        Text arg;
        int quotes = 0;           // 1 while inside a quoted part
        std::size_t slashes = 0;  // backslashes just copied
        while (i < line.size()) {
            const Char c = line[i];
            if (blank(c) && quotes == 0) break;
            if (c == backslash) {
                arg += c;
                ++slashes;
                ++i;
                continue;
            }
            if (c == quote) {
                if (slashes % 2 == 0) {
                    arg.resize(arg.size() - slashes / 2);
                    ++quotes;
                } else {
                    arg.resize(arg.size() - slashes / 2 - 1);
                    arg += quote;
                }
                slashes = 0;
                ++i;
                // A run of quotes: every third one is a literal quote.
                while (i < line.size() && line[i] == quote) {
                    if (++quotes == 3) {
                        arg += quote;
                        quotes = 0;
                    }
                    ++i;
                }
                if (quotes == 2) quotes = 0;
                continue;
            }
            arg += c;
            slashes = 0;
            ++i;
        }
        args.push_back(std::move(arg));
        while (i < line.size() && blank(line[i])) ++i;
    }
    return args;
}

}  // namespace qvplat
