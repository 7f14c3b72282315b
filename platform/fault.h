#pragma once
// Named fault points: a test hook that makes chosen platform calls fail the
// way the real system can (access denied, a short write, an unavailable known
// folder, ...), so the failure branches of the product code can be reached
// even when the tests run as root.
//
// A point is a name, optionally with a key after a colon
// ("files.open.denied:/tmp/x/a.txt"). Platform code asks `hit` at the place
// where the failure would happen; a point armed as "<name>:*" fires for every
// key of that name.
//
// Points are armed in-process with `set`, or for a whole process tree with the
// environment variable QV_FAULTS, read once at first use: entries separated
// by ';', each a point, optionally followed by '#' and a count of firings
// ("files.write.short:/d/x.tmp#1"). `set` and `clear` mirror the table back
// into QV_FAULTS so that children started afterwards see the same points;
// call them from test set-up, not while other threads read the environment.
#include <string>
#include <string_view>

namespace qvplat::fault {

// Name of the environment variable that arms points for a process tree.
inline constexpr const char* env_name = "QV_FAULTS";

// Arms a point. count < 0: it fires until cleared; otherwise it fires `count`
// times and then disarms itself.
void set(std::string_view point, int count = -1);
void clear(std::string_view point);
void clear_all();

// True when the point is armed; a counted point uses up one firing.
bool hit(std::string_view point);
// True when "<name>:<key>" or "<name>:*" is armed (the exact key first).
bool hit(std::string_view name, std::string_view key);

// True when the point is armed, without using up a firing.
bool armed(std::string_view point);

// The table in QV_FAULTS form ("" when nothing is armed).
std::string to_env_text();

}  // namespace qvplat::fault
