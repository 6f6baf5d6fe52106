#pragma once
// Folding: messages to one target that arrived close together go out as one notification,
// so that an alert storm is one request rather than fifty.

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "mail/delivery.hpp"

namespace brimlet::mail {

// The longest a message may wait for others to fold with.
inline constexpr std::chrono::minutes kMaxFoldWindow{10};

// One message waiting to be folded.
struct FoldItem {
  std::chrono::system_clock::time_point arrival;
  std::string text;
  std::optional<std::string> title;
  types::Files files;
  std::optional<types::Priority> priority;
};

// The one notification for items (two or more, in arrival order): the title "N messages"; a
// line per message with its time and its title, or first line; then as many whole messages as
// fit in one chunk; then how many were left out. Every message is listed or counted. It carries
// the files of all of them and the highest level any of them has.
Outgoing Fold(const std::vector<FoldItem>& items, types::Takes takes);

}  // namespace brimlet::mail
