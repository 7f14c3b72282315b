/*
 * Walks the line once, left to right, with one index: the program is taken first by its own rule,
 * then each later argument is built in a buffer that already holds its backslashes when a quote
 * shows what they meant. The UTF-8 form converts the line, runs the same walk and converts each
 * argument back.
 */
#include "common/command_line_split.h"

#include "common/text.h"

namespace qv {

namespace {

bool is_blank(char16_t c) { return c == u' ' || c == u'\t'; }

}  // namespace

std::vector<std::u16string> split_command_line(std::u16string_view line) {
    std::vector<std::u16string> args;
    if (line.empty()) return args;

    std::size_t i = 0;
    // The program: no escapes at all.
    std::u16string program;
    if (line[0] == u'"') {
        ++i;
        while (i < line.size() && line[i] != u'"') program += line[i++];
        // No blank is needed after it: "a"b gives the program a and a first argument b.
        if (i < line.size()) ++i;  // the closing quote
    } else {
        while (i < line.size() && !is_blank(line[i])) program += line[i++];
    }
    args.push_back(std::move(program));

    while (i < line.size() && is_blank(line[i])) ++i;
    while (i < line.size()) {
        std::u16string arg;
        int quotes = 0;           // 1 while inside a quoted part
        std::size_t slashes = 0;  // backslashes just copied
        while (i < line.size()) {
            const char16_t c = line[i];
            // An unclosed quote keeps blanks in the argument up to the end of the line.
            if (is_blank(c) && quotes == 0) break;
            if (c == u'\\') {
                arg += c;
                ++slashes;
                ++i;
                continue;
            }
            if (c == u'"') {
                if (slashes % 2 == 0) {
                    arg.resize(arg.size() - slashes / 2);
                    ++quotes;
                } else {
                    // Half the count and one more are cut, then the quote is added: three copied
                    // backslashes shrink to one, followed by a literal quote.
                    arg.resize(arg.size() - slashes / 2 - 1);
                    arg += u'"';
                }
                slashes = 0;
                ++i;
                // A run of quotes: every third one is a literal quote.
                while (i < line.size() && line[i] == u'"') {
                    if (++quotes == 3) {
                        arg += u'"';
                        quotes = 0;
                    }
                    ++i;
                }
                // A count of two is a part opened and closed, so "" alone still gives an empty
                // argument.
                if (quotes == 2) quotes = 0;
                continue;
            }
            arg += c;
            slashes = 0;
            ++i;
        }
        args.push_back(std::move(arg));
        while (i < line.size() && is_blank(line[i])) ++i;
    }
    return args;
}

std::vector<std::string> split_command_line_utf8(std::string_view line) {
    std::vector<std::string> out;
    for (const auto& arg : split_command_line(to_utf16(line))) out.push_back(to_utf8(std::u16string_view(arg)));
    return out;
}

}  // namespace qv
