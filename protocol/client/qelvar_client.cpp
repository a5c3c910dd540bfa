#include <iostream>
#include <string>
#include <vector>

#include "protocol/QelvarClient.h"

int main(int argc, char** argv) {
  // Messages are bytes; no locale or synchronisation work stands between them and the socket.
  std::ios::sync_with_stdio(false);
  const std::vector<std::string> arguments(argv + 1, argv + argc);
  return qelvar::RunQelvarClient(arguments, std::cin, std::cout, std::cerr);
}
