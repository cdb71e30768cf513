// SPDX-License-Identifier: MIT
// The setup program of the demo installer: says how it was started and leaves a note beside
// itself, so that the demo can show what the launcher did.
#include <cstdio>
#include <string>

int main(int argc, char** argv) {
    std::printf("  [setup program] running as %s\n", argv[0]);
    for (int i = 1; i < argc; ++i) std::printf("  [setup program] argument %d: '%s'\n", i, argv[i]);
    std::string note = std::string(argv[0]) + ".ran";
    if (std::FILE* f = std::fopen(note.c_str(), "w")) {
        std::fprintf(f, "%s\n", argc > 1 ? argv[1] : "");
        std::fclose(f);
    }
    return 0;
}
