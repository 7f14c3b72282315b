#include <cstdio>

// Placeholder entry until role dispatch lands: it only says what it is.
int main() {
    std::puts("quorvane: the process entry and its roles are not built yet");
    return 0;
}
