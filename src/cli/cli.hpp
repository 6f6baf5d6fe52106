#pragma once
// The command-line face of the dispatcher: send, verify, docs.

#include <string>
#include <vector>

namespace brimlet::cli {

struct Outcome {
  int status = 0;
  std::string out;
  std::string err;
};

// args excludes the program name; stdin_text is read only when send has no message.
Outcome Run(const std::vector<std::string>& args, const std::string& (*read_stdin)());

}  // namespace brimlet::cli
