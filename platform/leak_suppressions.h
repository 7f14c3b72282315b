#pragma once
// Libraries that keep process-wide allocations until exit (libx265's pools,
// fontconfig's font caches): not ours, so the leak checker is told so, and
// it keeps its tally of what it passed over to itself (a process whose
// standard error is read line by line would otherwise end with it). Every
// file that brings one of them in states the one list below; the definitions
// are weak, so any number of them link into one program.
#if defined(__SANITIZE_ADDRESS__)
#define QV_LEAK_SUPPRESSIONS                                                   \
    extern "C" __attribute__((weak)) const char* __lsan_default_suppressions() { \
        return "leak:libx265.so\nleak:libfontconfig.so\n";                     \
    }                                                                          \
    extern "C" __attribute__((weak)) const char* __lsan_default_options() {     \
        return "print_suppressions=0";                                         \
    }
#else
#define QV_LEAK_SUPPRESSIONS
#endif
