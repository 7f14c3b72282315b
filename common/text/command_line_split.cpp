#include "common/text/command_line_split.h"

#include "platform/process/command_line_rules.h"

namespace qv {

std::vector<std::u16string> split_command_line(std::u16string_view line) {
    return qvplat::split_command_line_units(line);
}

// Only ASCII units are special, so the bytes are split as they stand.
std::vector<std::string> split_command_line_utf8(std::string_view line) {
    return qvplat::split_command_line_units(line);
}

}  // namespace qv
