/*
 * Passes the arguments to RunInspect; exits with its status, or 1 if output failed.
 */
#include <iostream>
#include <string>
#include <vector>

#include "inspect/Inspect.h"

int main(int argc, char** argv) {
  std::vector<std::string> arguments(argv + 1, argv + argc);
  int status = RunInspect(arguments, std::cout, std::cerr);
  std::cout.flush();
  return std::cout ? status : 1;
}
