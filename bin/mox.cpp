#include <cstdio>
#include <cstring>

namespace {
constexpr const char* program = "mox";
constexpr const char* version = "0.1.0";
}

int main(int argc, char** argv) {
  if (argc == 2 && std::strcmp(argv[1], "version") == 0) {
    std::printf("%s %s (protocol v1.1)\n", program, version);
    std::fflush(stdout);
    return 0;
  }
  std::fprintf(stderr, "Usage: %s version\n", program);
  return 124;
}
