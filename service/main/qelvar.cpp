#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--help") == 0) {
      std::puts("Usage: qelvar [--help]");
      return 0;
    }
  }
  std::fputs("qelvar: the service host is not built yet; see README.md.\n", stderr);
  return 2;
}
