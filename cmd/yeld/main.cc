#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
  if (argc >= 2 && (std::strcmp(argv[1], "--version") == 0 || std::strcmp(argv[1], "version") == 0)) {
    std::printf("yeld version %s\n", YELD_VERSION);
    return 0;
  }
  std::fprintf(stderr, "usage: yeld --version\n");
  return argc >= 2 ? 1 : 0;
}
