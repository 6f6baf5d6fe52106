#pragma once
// `brimlet spool`: look at and manage the relay's queue.

#include <string>
#include <vector>

#include "cli/cli.hpp"

namespace brimlet::cli {

// args after "spool": [--spool DIR] list | retry [ID] | drop ID, the option anywhere among them.
// The directory defaults to $BRIMLET_SPOOL.
Outcome Spool(std::vector<std::string> args);

}  // namespace brimlet::cli
