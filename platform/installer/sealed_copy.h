#pragma once
// A copy of a file that nobody can change any more. The bytes go into an
// anonymous memory file, which is then sealed against writing, shrinking and
// growing, through every descriptor and by every process, for as long as it
// exists. What is checked through the copy is what runs from it, whoever
// writes to the original file meanwhile (sharing rules on files here are
// advisory and keep no writer of another program out).
#include "platform/error.h"

namespace qvplat {

class File;

// Copies `source` from its start to its end into a sealed memory file, opened
// in `out` for reading (and for starting as a program). `out` keeps the
// source's path for its fault points. On failure `out` is left closed:
// generic_failure when the memory file cannot be made or sealed, else the
// error of the read or the write that failed.
Err sealed_copy(File& source, File& out);

}  // namespace qvplat
