// store_fill <path> <count>: writes a history database with count text
// entries (for whole-process benchmarks of the command line).
#include <cstdio>
#include <cstdlib>
#include <string>

#include "fixture.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: store_fill <path> <count>\n");
    return 2;
  }
  char* end = nullptr;
  long long n = std::strtoll(argv[2], &end, 10);
  if (end == argv[2] || *end != '\0' || n < 0) {
    std::fprintf(stderr, "store_fill: bad count %s\n", argv[2]);
    return 2;
  }
  if (auto r = corvane::store::bench::FillHistory(argv[1], n); !r) {
    std::fprintf(stderr, "store_fill: %s\n", r.error().Text().c_str());
    return 1;
  }
  return 0;
}
