#pragma once
// `brimlet healthcheck`: whether a relay greets on its SMTP port, for a container engine's
// HEALTHCHECK (the image has no HTTP client, and the metrics port may be off).

#include <string>
#include <vector>

#include "cli/cli.hpp"

namespace brimlet::cli {

// args after "healthcheck": [host:port], by default the image's 127.0.0.1:2525. Exit 0 once
// the 220 greeting came and QUIT was sent; 1 with a one-line reason otherwise.
Outcome Healthcheck(const std::vector<std::string>& args);

}  // namespace brimlet::cli
