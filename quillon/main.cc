// quillon: the App Group helper the host starts as a child process.
#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include "quillon.h"

int main(int argc, char** argv) {
  std::vector<std::string> arguments;
  for (int i = 1; i < argc; ++i) arguments.emplace_back(argv[i]);
  quillon::Status status = quillon::run(arguments, std::cout, quillon::appGroupContainerResolver);
  if (!status) {
    std::fprintf(stderr, "%s\n", status.error().c_str());
    return 1;
  }
  return 0;
}
