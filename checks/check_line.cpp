/*
 * Turns verdict lines into a JSON array, one object per line in the order given; an empty list
 * gives an empty array.
 */
#include "checks/check_line.h"

namespace qvchecks {

qv::JsonValue check_lines_json(const std::vector<CheckLine>& lines) {
    qv::JsonValue out = qv::json_array();
    for (const CheckLine& l : lines) {
        qv::JsonValue o = qv::json_object();
        o.set("tone", qv::json_string(l.tone));
        o.set("head", qv::json_string(l.head));
        o.set("fix", qv::json_string(l.fix));
        out.push(std::move(o));
    }
    return out;
}

}  // namespace qvchecks
