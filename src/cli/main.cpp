/*
 * Runs cli::Run on the arguments after the program name, writes its out to fd 1 and its err to fd
 * 2, and exits with its status.
 */
#include <unistd.h>

#include <iostream>
#include <iterator>

#include "cli/cli.hpp"
#include "base/log.hpp"

namespace {

const std::string& ReadStdin() {
  // Standard input is read whole on the first call only; the static keeps the returned reference
  // valid and gives later calls the same text.
  static const std::string text{std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>()};
  return text;
}

}  // namespace

int main(int argc, char** argv) {
  auto outcome = brimlet::cli::Run(std::vector<std::string>(argv + 1, argv + argc), &ReadStdin);
  brimlet::log::WriteAll(1, outcome.out);
  brimlet::log::WriteAll(2, outcome.err);
  return outcome.status;
}
