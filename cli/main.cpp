// vireo: the command-line front end of the device library. Commands live in
// their own files (cli/Cmd*.cpp) and register themselves; see cli/Cli.h.
#include <iostream>
#include <string>
#include <vector>

#include "cli/Cli.h"

int main(int argc, char** argv) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  const int code = vireo::cli::Run(args, std::cout, std::cerr);
  std::cout.flush();
  return code;
}
