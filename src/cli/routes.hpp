#pragma once
// `brimlet routes test`: which routes of a file take a message, and where it would go.

#include <string>
#include <vector>

#include "cli/cli.hpp"

namespace brimlet::cli {

// args after "routes": test FILE --from A --to B [--to C…] [--subject S] [--header 'Name: value'…]
Outcome Routes(const std::vector<std::string>& args);

}  // namespace brimlet::cli
