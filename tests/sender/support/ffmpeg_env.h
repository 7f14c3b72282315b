#pragma once
// What the sender tests that run over the build's FFmpeg share: loading it
// and reading back what a step wrote to its output files.
#include <cstdio>
#include <string>

namespace qvtest {

// Loads the FFmpeg folder of this build (its lines are discarded); false when
// the load phase refuses it.
bool load_built_ffmpeg();

// All that was written to `f` so far (it is rewound first).
std::string file_text(std::FILE* f);

}  // namespace qvtest
