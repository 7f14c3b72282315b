/*
 * Prints a label with monotonic seconds to stderr; QV_TRACE is looked up once, and even an empty
 * value enables it.
 */
#pragma once
#include <cstdio>
#include <cstdlib>
#include <ctime>
inline void qv_trace(const char* what) {
    static const bool on = std::getenv("QV_TRACE") != nullptr;
    if (!on) return;
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    std::fprintf(stderr, "T %s %.6f\n", what, ts.tv_sec + ts.tv_nsec / 1e9);
}
