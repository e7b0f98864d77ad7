// Process entry: everything else lives in the component libraries.
#include <iostream>
#include <string>
#include <vector>

#include "cli/cli.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  return corvane::cli::Main(args, corvane::base::ProcessEnv(), std::cout, std::cerr);
}
