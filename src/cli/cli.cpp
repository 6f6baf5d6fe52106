/*
 * Maps the command-line arguments to a subcommand and returns its text and exit status as an
 * Outcome, leaving the writing to the caller. help, version, send, verify, docs and schemes are
 * handled here. spool, healthcheck and routes receive the arguments after their own name and check
 * those arguments themselves. A wrong argument count for a local command gives the usage on stderr
 * with status 2.
 */
#include "cli/cli.hpp"

#include <fmt/format.h>

#include "base/async.hpp"
#include "base/text.hpp"
#include "base/version.hpp"
#include "dispatch/send.hpp"
#include "cli/docs.hpp"
#include "cli/healthcheck.hpp"
#include "cli/routes.hpp"
#include "cli/spool.hpp"
#include "dispatch/router/router.hpp"

namespace brimlet::cli {

namespace {

constexpr const char* kUsage =
    "usage:\n"
    "  brimlet send URL [MESSAGE]   deliver MESSAGE (or standard input) to the service URL names\n"
    "  brimlet verify URL           check URL and print it as the service's configuration writes it back\n"
    "  brimlet docs SCHEME          list the query keys of a service\n"
    "  brimlet schemes              list the known schemes\n"
    "  brimlet spool list|retry [ID]|drop ID   look at and manage the relay's spool (--spool DIR or $BRIMLET_SPOOL)\n"
    "  brimlet routes test FILE --from A --to B [--subject S] [--header 'X-Priority: 1']\n"
    "                               show which routes take a message and where it goes\n"
    "  brimlet healthcheck [HOST:PORT]   exit 0 once a relay there greets (default 127.0.0.1:2525)\n"
    "  brimlet --version            print the version\n";

// Asked-for help (status 0) prints the usage on stdout; any other status puts it on stderr.
Outcome Usage(int status) { return {status, status == 0 ? kUsage : "", status == 0 ? "" : kUsage}; }

// Every failing command reports one line on stderr, prefixed with the program name, and exits 1.
Outcome Failed(const Error& err) { return {1, "", "brimlet: " + err.text() + "\n"}; }

}  // namespace

Outcome Run(const std::vector<std::string>& args, const std::string& (*read_stdin)()) {
  if (args.empty()) return Usage(2);
  const std::string& cmd = args[0];
  if (cmd == "-h" || cmd == "--help" || cmd == "help") return Usage(0);
  if (cmd == "--version" || cmd == "-version") return {0, fmt::format("brimlet {}\n", VersionText()), ""};

  if (cmd == "send" && (args.size() == 2 || args.size() == 3)) {
    // read_stdin runs only when no message argument is given, and the reference it returns must
    // stay valid until the send has finished.
    const std::string& message = args.size() == 3 ? args[2] : read_stdin();
    // RunSync blocks until the Send coroutine completes, so the command stays synchronous.
    if (Error err = async::RunSync(Send(args[1], message)); !err.ok()) return Failed(err);
    return {};
  }
  if (cmd == "verify" && args.size() == 2) {
    // Read and checked as the relay checks its URLs at start, with no request (no login).
    auto service = router::ServiceRouter().Configure(args[1]);
    if (!service) return Failed(service.error());
    const types::ServiceConfig* config = (*service)->GetConfig();
    // A service without a config has nothing to write back, so verify only confirms that the URL
    // configured.
    if (!config) return {0, "ok\n", ""};
    return {0, config->GetURL().String() + "\n", ""};
  }
  if (cmd == "docs" && args.size() == 2) {
    auto text = Docs(args[1]);
    if (!text) return Failed(text.error());
    return {0, *text, ""};
  }
  // These three take any number of arguments, so they are dispatched before the count checks
  // below.
  if (cmd == "spool") return Spool(std::vector<std::string>(args.begin() + 1, args.end()));
  if (cmd == "healthcheck") return Healthcheck(std::vector<std::string>(args.begin() + 1, args.end()));
  if (cmd == "routes") return Routes(std::vector<std::string>(args.begin() + 1, args.end()));
  if (cmd == "schemes" && args.size() == 1) {
    std::string out;
    for (const auto& [scheme, entry] : router::serviceMap()) out += scheme + "\n";
    return {0, out, ""};
  }
  // A known command with a wrong argument count only gets the usage, e.g. "brimlet send" alone.
  // Any other word is named, quoted, before the usage, e.g. "brimlet foo" gives unknown command
  // "foo".
  if (cmd != "send" && cmd != "verify" && cmd != "docs" && cmd != "schemes")
    return {2, "", fmt::format("brimlet: unknown command {}\n{}", text::Quote(cmd), kUsage)};
  return Usage(2);
}

}  // namespace brimlet::cli
