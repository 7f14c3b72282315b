#pragma once
// The live pieces of the route probe: one timed connect to the Streaming PC's
// control port, and the sleep between tries.
#include <string>

#include "sender/start/link_target.h"

namespace qvsend {

// A try that connects (1000 ms at most), takes the elapsed time and closes.
ProbeTry connect_probe(const std::string& host, int port);
void sleep_for_ms(int ms);

}  // namespace qvsend
