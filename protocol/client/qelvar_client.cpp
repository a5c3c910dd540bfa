#include <cstdio>

int main() {
  std::fputs("qelvar-client: not built yet.\n", stderr);
  return 2;
}
