// Placeholder: the admin command is being written.
#include <cstdio>

int main() {
    std::fprintf(stderr, "hklm: not available yet\n");
    return 1;
}
