// Writes the example clip, a version-2 data file, to the path given.
#include <cstdio>

#include "ExampleClip.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fputs("usage: ZorExampleClip OUT.zor\n", stderr);
    return 2;
  }
  std::vector<uint8_t> bytes = ExampleClip();
  FILE* file = std::fopen(argv[1], "wb");
  if (!file) {
    std::fprintf(stderr, "%s: cannot write\n", argv[1]);
    return 1;
  }
  bool ok = std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
  ok = std::fclose(file) == 0 && ok;
  return ok ? 0 : 1;
}
