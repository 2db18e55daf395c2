// SPDX-License-Identifier: Apache-2.0
#include <iostream>

#include "cli.h"

int main(int argc, char** argv) {
  pbx::hub::CliEnvironment env{std::cout, std::cerr};
  return pbx::hub::Main(argc, argv, env);
}
