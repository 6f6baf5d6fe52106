#pragma once
// What one accepted message becomes: a delivery per distinct target, each with the text to
// cut into chunks and the title to pass along. With none of the options set this is one
// delivery of the raw message to the notification URL, exactly as without this module.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "mail/routes.hpp"
#include "dispatch/contract/types.hpp"

namespace brimlet::mail {

// The most bytes one chunk, one request to a service, carries.
inline constexpr std::size_t kChunkBytes = 4000;
// How many chunks a readable message may take unless configured.
inline constexpr std::int64_t kDefaultMaxChunks = 10;

struct Options {
  bool mime = false;                 // forward the readable form of MIME mail
  const Routes* routes = nullptr;    // recipients to targets; none: every message to defaultURL
  std::string_view defaultURL;       // the notification URL; may be empty when routes are set
  types::Takes defaultTakes;         // what the notification URL's target takes
  std::int64_t maxChunks = kDefaultMaxChunks;  // with mime: the most chunks a message takes
  bool attachments = false;          // with mime: attachments go as files to targets that take them
};

struct Delivery {
  std::string url;
  std::string text;
  std::optional<std::string> title;  // set when a title was made (subject or route template)
  const Route* route = nullptr;      // the route that chose the target; nullptr: the notification URL
  std::int64_t maxChunks = 0;        // how Chunks cuts the text: 0 byte-exact, else readably into at most this many
  types::Takes takes;                // what the target takes besides the text
  // With attachments, to a target that takes files: the files, which the text then does not name.
  types::Files files;
  const RouteTarget* target = nullptr;      // the route's target; nullptr: the notification URL
  std::optional<types::Priority> priority;  // the level the route passes, if any
};

// A target as a kept delivery names it: its URL, and what it takes.
struct Target {
  std::string url;
  types::Takes takes;
};

// Whether a recipient of this sender may have somewhere to go (RCPT is refused otherwise);
// the message's subject and priority, unknown yet, are taken to allow it.
bool Routable(const Options& options, std::string_view from, std::string_view recipient);

// The deliveries of a message, in the order targets were first selected by the recipients.
// A recipient that no route takes, with no notification URL, is added to dropped.
std::vector<Delivery> Plan(const Options& options, std::string_view from, const std::vector<std::string>& rcpt,
                           std::string_view raw, std::vector<std::string>* dropped = nullptr);
// The same, with the decoding done on the shared worker threads so that the caller's event
// loop goes on serving meanwhile; the caller resumes on its own executor.
asio::awaitable<std::vector<Delivery>> PlanAsync(const Options& options, std::string_view from,
                                                 const std::vector<std::string>& rcpt, std::string_view raw,
                                                 std::vector<std::string>* dropped = nullptr);

// "forwarding timed out after 10m0s": a forward that ran past its limit.
Error ForwardTimedOut(std::chrono::nanoseconds limit);

// The text a service without a "title" key receives: the title, an empty line, the text.
std::string TitleAsFirstLine(std::string_view title, std::string_view text);

// What goes to the dispatcher for one delivery: the title as the "title" parameter when the
// target takes one, otherwise as the text's first line; the title alone when there is no text;
// the files with the first chunk.
struct Outgoing {
  std::string text;
  types::Params params;  // with the files

  // The chunks of the text as Chunks cuts them; files with no text still make one (empty) chunk.
  std::vector<std::string_view> Cut(std::int64_t maxChunks);
  // The parameters that go with chunk i.
  types::Params ParamsOf(std::size_t i) const;
};
Outgoing Prepare(std::string text, const std::optional<std::string>& title, types::Takes takes,
                 types::Files files = {}, std::optional<types::Priority> priority = std::nullopt);

// Cuts text into chunks of 3995 to 4000 bytes on UTF-8 boundaries; the last may be shorter.
std::vector<std::string_view> splitStringIntoChunks(std::string_view text);

// Cuts text into chunks of at most 4000 bytes, each ending at its last line end, else its
// last space, else on a UTF-8 boundary. When more than maxChunks would be needed, the text
// is shortened so that the last chunk ends with a line "[… N more bytes not sent]". The
// chunks view text.
std::vector<std::string_view> CutReadable(std::string& text, std::int64_t maxChunks);

// The chunks that go out for a delivery's text, as the session and the spool send them:
// splitStringIntoChunks when maxChunks is 0 (raw forwarding), else CutReadable.
std::vector<std::string_view> Chunks(std::string& text, std::int64_t maxChunks);

}  // namespace brimlet::mail
