/*
 * Implements the `spool` subcommand. It takes the spool directory from $BRIMLET_SPOOL or a --spool
 * option, opens the store, and runs list, retry or drop against it. Store failures give status 1
 * with one line; a missing directory, verb or valid ID gives the usage with status 2.
 */
#include "cli/spool.hpp"

#include <charconv>
#include <cstdlib>
#include <ctime>

#include <fmt/format.h>

#include "base/clock.hpp"
#include "spool/store.hpp"

namespace brimlet::cli {

namespace {

constexpr const char* kSpoolUsage =
    "usage: brimlet spool [--spool DIR] list | retry [ID] | drop ID   (DIR defaults to $BRIMLET_SPOOL)\n";

// ms counts milliseconds since the Unix epoch; zero or less prints "now".
std::string When(std::int64_t ms) {
  if (ms <= 0) return "now";
  return clock::RFC3339UTC(std::chrono::system_clock::time_point(std::chrono::milliseconds(ms)));
}

// The whole text must be a positive number: "12" passes, while "12x", "0", "-3" and values that
// overflow int64 fail.
bool ParseID(const std::string& s, std::int64_t& id) {
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), id);
  return ec == std::errc() && end == s.data() + s.size() && id > 0;
}

}  // namespace

Outcome Spool(std::vector<std::string> args) {
  std::string dir;
  // The environment only supplies a default; a --spool option found below replaces it.
  if (const char* env = std::getenv("BRIMLET_SPOOL")) dir = env;
  // The option may stand before or after the verb, its value next or after "=".
  for (std::size_t i = 0; i < args.size();) {
    const std::string& a = args[i];
    // A --spool with no value after it matches neither branch and stays in args, which then fails
    // the verb checks below.
    if ((a == "--spool" || a == "-spool") && i + 1 < args.size()) {
      dir = args[i + 1];
      // The option is erased where it stands without advancing i, so the element that moved into
      // slot i is examined next.
      args.erase(args.begin() + static_cast<std::ptrdiff_t>(i), args.begin() + static_cast<std::ptrdiff_t>(i) + 2);
    } else if (a.starts_with("--spool=") || a.starts_with("-spool=")) {
      dir = a.substr(a.find('=') + 1);
      args.erase(args.begin() + static_cast<std::ptrdiff_t>(i));
    } else {
      ++i;
    }
  }
  // Fails when neither source named a directory or when no verb remains after the options are
  // removed.
  if (dir.empty() || args.empty()) return {2, "", kSpoolUsage};
  auto store = spool::Store::Open(dir);
  if (!store) return {1, "", "brimlet: " + store.error().text() + "\n"};
  auto& s = **store;
  const std::string& cmd = args[0];
  std::int64_t id = 0;
  if (cmd == "list" && args.size() == 1) {
    auto rows = s.List();
    if (!rows) return {1, "", "brimlet: " + rows.error().text() + "\n"};
    std::string out = "ID\tARRIVED\tTARGET\tBYTES\tCHUNKS SENT\tATTEMPTS\tNEXT\tLAST ERROR\n";
    for (const auto& d : *rows) {
      out += fmt::format("{}\t{}\t{}\t{}\t{}\t{}\t{}\t{}\n", d.id, When(d.arrival), d.target, d.bytes, d.chunksDone,
                         d.attempts, When(d.nextAttempt), d.lastError);
    }
    return {0, out, ""};
  }
  // Without an ID, id stays 0 and is passed to RetryNow as it is. With a valid ID, a count of 0
  // means no such message.
  if (cmd == "retry" && (args.size() == 1 || (args.size() == 2 && ParseID(args[1], id)))) {
    auto n = s.RetryNow(id);
    if (!n) return {1, "", "brimlet: " + n.error().text() + "\n"};
    if (id != 0 && *n == 0) return {1, "", fmt::format("brimlet: no spooled message {}\n", id)};
    return {0, fmt::format("{} due now\n", *n), ""};
  }
  if (cmd == "drop" && args.size() == 2 && ParseID(args[1], id)) {
    // The result tells whether a message with that ID existed; false is reported as missing with
    // status 1.
    auto gone = s.Delete(id);
    if (!gone) return {1, "", "brimlet: " + gone.error().text() + "\n"};
    if (!*gone) return {1, "", fmt::format("brimlet: no spooled message {}\n", id)};
    return {0, fmt::format("dropped {}\n", id), ""};
  }
  return {2, "", kSpoolUsage};
}

}  // namespace brimlet::cli
