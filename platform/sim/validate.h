#pragma once
// Checks of a machine document, driven by one table of areas: each area lists
// the top-level members it owns and the check of each. A document with a
// member no area knows, a misspelt state or a number out of range is refused
// with the path of the member ("windows[2].pid: ...").
//
// To model something new, add its member to its area's table in
// platform/sim/machine_schema.cpp (a new area is one more entry there), using
// the check builders below; machine_from_json then reads it.
#include <functional>
#include <string>
#include <vector>

#include "platform/sim/store.h"

namespace qvplat::sim {

// A check of one value: "" when it is good, else the problem. A problem of a
// value inside it starts with the inner path (".pid: ...", "[3]: ..."); a
// problem of the value itself starts with ": ".
using Check = std::function<std::string(const Json&)>;

struct Member {
    std::string name;
    Check check;
};

struct Area {
    std::string name;              // "desktop", "processes", ...
    std::vector<Member> members;   // the top-level members it owns
};

// The areas of the machine file (platform/sim/machine_schema.cpp).
const std::vector<Area>& machine_areas();

// "" when the document is good, else "<member path>: <problem>".
std::string validate_machine(const Json& doc);

namespace check {

Check text();                                   // a string
Check nonempty_text();
Check flag();                                   // true or false
Check u32();                                    // an integer 0 .. 4294967295
Check u64();                                    // an integer 0 .. 2^64-1
Check i32();                                    // an integer -2^31 .. 2^31-1
Check nonzero(Check inner);                     // inner, and not 0
Check number_in(double lo, double hi);          // a number lo <= x <= hi
Check number_above(double lo, double hi);       // a number lo < x <= hi
Check one_of(std::vector<std::string> names);   // one of the texts, spelt exactly
Check list_of(Check item);                      // an array of items
Check object(std::vector<Member> members);      // an object with only these members, each optional
Check map_of(Check value);                      // an object with any names, each value checked
Check rect();                                   // [left, top, right, bottom] in 32 bits, sizes too
Check refresh();                                // [numerator, denominator > 0] or a whole rate
Check colour();                                 // 0 .. 0xFFFFFF or "#rrggbb"
Check reg_value();                              // a registry value in machine-file form

}  // namespace check

}  // namespace qvplat::sim
