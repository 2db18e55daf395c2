#include <iostream>

#include "cli.h"

int main(int argc, char** argv) {
  pbx::host::CliEnvironment env{std::cout, std::cerr};
  return pbx::host::Main(argc, argv, env);
}
