/*
 * Turns the command line and environment into a Config through a table of option rows, and looks
 * for the notification URL among the credentials when it is not given. It then checks the URL,
 * routes, addresses and TLS settings before anything listens. Main builds the sending chain in
 * order: an optional pacer that every chunk goes through, then either a spooler or, without one,
 * an optional coalescer, then the RelayBackend that gets them all. The server and its control
 * endpoint are made next, the port is opened, readiness is notified, and Serve runs until
 * shutdown; SIGHUP reloads the users and routes files when they are in use.
 */
#include "relay/startup.hpp"

#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>

#include <fmt/format.h>

#include "dispatch/send.hpp"
#include "mail/routes.hpp"
#include "metrics/metrics.hpp"
#include "dispatch/pace/pace.hpp"
#include "mail/fold.hpp"
#include "relay/coalesce.hpp"
#include "lib/url.hpp"
#include "relay/control.hpp"
#include "base/duration.hpp"
#include "smtpd/listener.hpp"
#include "relay/session.hpp"
#include "relay/spooler.hpp"
#include "smtpd/tls.hpp"
#include "access/users.hpp"
#include "base/fs.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "base/version.hpp"

namespace brimlet::smtp::server {

namespace {

// One command-line option: how the usage text lists it, which environment variable stands in for
// it, and how its value is parsed into a Config.
struct OptionRow {
  std::string_view name;
  std::string_view type;           // as the usage listing shows it
  std::string_view help;
  // The default as the usage listing shows it, read from a default configuration; none: not shown.
  std::string (*shown)(const Config& defaults);
  std::string_view env;            // environment variable read when the option is not given; empty: none
  bool boolean;                    // a switch: "-name" alone means true
  // Stores the value, or says why it is invalid.
  std::optional<std::string> (*set)(Config& s, const std::string& value);
};

std::optional<std::string> SetString(std::string& target, const std::string& value) {
  target = value;
  return std::nullopt;
}

// Accepts exactly these twelve spellings, so "yes" or "on" is a parse error and leaves target as
// it was.
std::optional<std::string> SetBool(bool& target, const std::string& value) {
  static constexpr std::string_view kTrue[] = {"1", "t", "T", "TRUE", "true", "True"};
  static constexpr std::string_view kFalse[] = {"0", "f", "F", "FALSE", "false", "False"};
  for (auto t : kTrue)
    if (value == t) return target = true, std::nullopt;
  for (auto f : kFalse)
    if (value == f) return target = false, std::nullopt;
  return "parse error";
}

std::optional<std::string> SetDuration(std::chrono::nanoseconds& target, const std::string& value) {
  auto d = ParseDuration(value);
  if (!d) return "parse error";
  // Zero and negative durations are refused, so a duration given as an option is never zero or
  // negative.
  if (d->count() <= 0) return "must be positive";
  target = *d;
  return std::nullopt;
}

std::optional<std::string> SetPositive(std::int64_t& target, const std::string& value) {
  std::int64_t n = 0;
  // from_chars takes no leading space or plus sign and must consume the whole text: "12x" and " 5"
  // are parse errors, and "0" parses but is refused as not positive.
  auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
  if (ec != std::errc() || end != value.data() + value.size()) return "parse error";
  if (n <= 0) return "must be positive";
  target = n;
  return std::nullopt;
}

// Sorted by name, as the usage listing shows them.
const OptionRow kOptions[] = {
    {"addr", "string", "SMTP server listening address in host:port format", [](const Config& d) { return fmt::format("\"{}\"", d.addr); }, "", false,
     [](Config& s, const std::string& v) { return SetString(s.addr, v); }},
    {"allow", "string", "Networks whose clients are served, as CIDR[,CIDR...]; others are refused at connect", nullptr, "",
     false,
     [](Config& s, const std::string& v) -> std::optional<std::string> {
       auto nets = access::Networks::Parse(v);
       if (!nets) return nets.error().text();
       s.allow = std::move(*nets);
       return std::nullopt;
     }},
    {"attachments", "", "Forward attachments and inline images as files to the services that take them (turns on -mime)",
     nullptr, "BRIMLET_ATTACHMENTS", true,
     [](Config& s, const std::string& v) -> std::optional<std::string> {
       // The switch can only turn -mime on: -attachments=false leaves -mime as it was, while true
       // forces it on.
       if (auto err = SetBool(s.attachments, v)) return err;
       s.mime = s.mime || s.attachments;
       return std::nullopt;
     }},
    {"coalesce", "duration",
     "Messages to one target within this long of the first go out as one notification, answered once it is sent or stored (at most 10m)",
     nullptr, "BRIMLET_COALESCE", false,
     [](Config& s, const std::string& v) -> std::optional<std::string> {
       if (auto err = SetDuration(s.coalesce, v)) return err;
       // The value is stored before this check, but the error fails the whole parse, so an
       // over-long window is never used.
       if (s.coalesce > mail::kMaxFoldWindow) return "must be at most " + FormatDuration(mail::kMaxFoldWindow);
       return std::nullopt;
     }},
    {"drain", "duration",
     "On SIGTERM or SIGINT, stop accepting, let open connections finish for up to this long, then exit 0", nullptr, "",
     false, [](Config& s, const std::string& v) { return SetDuration(s.drain, v); }},
    {"forward-timeout", "duration", "Time limit for forwarding one message", [](const Config& d) { return FormatDuration(d.forward_timeout); }, "", false,
     [](Config& s, const std::string& v) { return SetDuration(s.forward_timeout, v); }},
    {"log-messages", "", "Log one line per message outcome: delivered, failed, refused and, with the spool, stored",
     nullptr, "BRIMLET_LOG_MESSAGES", true, [](Config& s, const std::string& v) { return SetBool(s.log_messages, v); }},
    {"max-chunks", "int", "With -mime, the most chunks one message is sent in; the last says how much was left out",
     [](const Config& d) { return std::to_string(d.max_chunks); }, "BRIMLET_MAX_CHUNKS", false, [](Config& s, const std::string& v) { return SetPositive(s.max_chunks, v); }},
    {"max-message-size", "int", "Largest message accepted, in bytes", [](const Config& d) { return std::to_string(d.max_message_size); }, "BRIMLET_MAX_MESSAGE_SIZE", false,
     [](Config& s, const std::string& v) { return SetPositive(s.max_message_size, v); }},
    {"metrics-addr", "string", "Serve /metrics and /healthz over HTTP at this host:port", nullptr, "", false,
     [](Config& s, const std::string& v) { return SetString(s.metrics_addr, v); }},
    {"mime", "", "Forward the readable text of MIME mail, with the subject as title", nullptr, "BRIMLET_MIME", true,
     [](Config& s, const std::string& v) { return SetBool(s.mime, v); }},
    {"notification-url", "string", "Notification url", nullptr, "", false,
     [](Config& s, const std::string& v) { return SetString(s.notificationURL, v); }},
    {"pace", "", "Keep requests to each target within its service's rate (or the URL's pace=N/PERIOD); wait and retry when a service answers 429",
     nullptr, "BRIMLET_PACE", true, [](Config& s, const std::string& v) { return SetBool(s.pace, v); }},
    {"routes", "string", "File of routes from recipients to notification urls", nullptr, "BRIMLET_ROUTES", false,
     [](Config& s, const std::string& v) { return SetString(s.routes, v); }},
    {"spool", "string", "Directory of the durable spool: a message is answered once stored, then delivered with retries",
     nullptr, "BRIMLET_SPOOL", false,
     [](Config& s, const std::string& v) -> std::optional<std::string> {
       // Any text is taken, including an empty one; Main starts the spooler only when the
       // directory is non-empty.
       s.spool.dir = v;
       return std::nullopt;
     }},
    {"spool-max-age", "duration", "How long a spooled message is retried before it is dropped", [](const Config& d) { return FormatDuration(d.spool.maxAge); }, "", false,
     [](Config& s, const std::string& v) { return SetDuration(s.spool.maxAge, v); }},
    {"spool-max-bytes", "int", "Size limit of the spool; when it is full, messages are refused with 452", [](const Config& d) { return std::to_string(d.spool.maxBytes); },
     "", false, [](Config& s, const std::string& v) { return SetPositive(s.spool.maxBytes, v); }},
    {"spool-retry", "duration", "First wait before a failed spooled delivery is retried; it doubles up to 30m", [](const Config& d) { return FormatDuration(d.spool.firstRetry); },
     "", false, [](Config& s, const std::string& v) { return SetDuration(s.spool.firstRetry, v); }},
    {"tempfail", "", "Answer a failed forward with 451 (try again later) instead of 554", nullptr, "BRIMLET_TEMPFAIL", true,
     [](Config& s, const std::string& v) { return SetBool(s.tempfail, v); }},
    {"tls-addr", "string", "Second listening address in host:port format, speaking TLS from the start", nullptr, "", false,
     [](Config& s, const std::string& v) { return SetString(s.tls_addr, v); }},
    {"tls-cert", "string", "TLS certificate chain file (PEM); STARTTLS is offered when given, reloaded on SIGHUP",
     nullptr, "", false, [](Config& s, const std::string& v) { return SetString(s.tls_cert, v); }},
    {"tls-key", "string", "TLS private key file (PEM)", nullptr, "", false,
     [](Config& s, const std::string& v) { return SetString(s.tls_key, v); }},
    {"users", "string", "Users file of name:hash lines (crypt(3) hashes); mail is taken only after a login", nullptr, "",
     false, [](Config& s, const std::string& v) { return SetString(s.users_file, v); }},
    {"version", "", "Print the version and exit", nullptr, "", true,
     [](Config& s, const std::string& v) { return SetBool(s.version, v); }},
};

// Built from a default Config, so the listed defaults match what an unset option yields. Boolean
// rows show no type, e.g. "  -mime" followed by its help, then " (env BRIMLET_MIME)".
std::string Usage(const std::string& program) {
  const Config defaults;
  std::string out = fmt::format("Usage of {}:\n", program);
  for (const auto& o : kOptions) {
    out += o.boolean ? fmt::format("  -{}\n    \t{}", o.name, o.help)
                     : fmt::format("  -{} {}\n    \t{}", o.name, o.type, o.help);
    if (!o.env.empty()) out += fmt::format(" (env {})", o.env);
    if (o.shown) out += fmt::format(" (default {})", o.shown(defaults));
    out += "\n";
  }
  return out;
}

// Whether the listen address is reachable only from this host.
bool LoopbackOnly(const std::string& addr) {
  // An empty host, as in ":25", is taken as reachable from elsewhere.
  auto hp = url::SplitHostPort(addr);
  if (!hp || hp->host.empty()) return false;
  if (hp->host == "localhost") return true;
  asio::error_code ec;
  // Only "localhost" is recognised by name; any other host name fails to parse as an address and
  // counts as not loopback.
  auto ip = asio::ip::make_address(hp->host, ec);
  return !ec && access::IsLoopback(ip);
}

// Every client holds a descriptor while connected; use all the system allows.
void RaiseOpenFileLimit() {
  rlimit lim{};
  // Only the soft limit is raised, up to the hard one; a failing getrlimit or setrlimit is ignored
  // and the start goes on.
  if (getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < lim.rlim_max) {
    lim.rlim_cur = lim.rlim_max;
    setrlimit(RLIMIT_NOFILE, &lim);
  }
}

// A message's buffers come and go at the top of the heap; giving those pages back at every
// free and taking them again, zeroed, for the next message cost more than the message's own
// work. The loops hand the heap back with malloc_trim once a burst is over instead.
void KeepHeapTop() { ::mallopt(M_TRIM_THRESHOLD, 8 << 20); }

}  // namespace

// Options come first, and parsing stops at the first non-option argument or at "--". Each option
// may use one or two dashes and give its value after = or as the next argument. Errors return exit
// status 2 with the reason and the usage text. -h or -help returns status 0 with the usage text
// and no Config.
ParsedOptions ParseOptions(const std::string& program, const std::vector<std::string>& args, const Getenv& getenv) {
  Config s;
  std::vector<const OptionRow*> given;
  auto fail = [&](const std::string& why) {
    return ParsedOptions{std::nullopt, 2, why + "\n" + Usage(program)};
  };
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg.size() < 2 || arg[0] != '-') break;  // first non-option ends parsing
    std::size_t dashes = arg[1] == '-' ? 2 : 1;
    if (dashes == 2 && arg.size() == 2) break;  // "--" ends parsing
    std::string name = arg.substr(dashes);
    // Catches forms like "---x" and "-=x".
    if (name.empty() || name[0] == '-' || name[0] == '=') return fail("bad flag syntax: " + arg);
    std::optional<std::string> value;
    if (auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
    }
    if (name == "h" || name == "help") return ParsedOptions{std::nullopt, 0, Usage(program)};
    const OptionRow* row = nullptr;
    for (const auto& o : kOptions)
      if (o.name == name) row = &o;
    if (!row) return fail("flag provided but not defined: -" + name);
    // A switch given alone is true, so "-mime false" sets mime and then stops parsing at "false",
    // which does not start with a dash.
    if (!value && row->boolean) value = "true";
    if (!value) {
      if (i + 1 >= args.size()) return fail("flag needs an argument: -" + name);
      // An option that takes a value consumes the next argument even if it begins with a dash, so
      // "-addr -mime" sets addr to "-mime".
      value = args[++i];
    }
    if (auto why = row->set(s, *value)) return fail(fmt::format("invalid value {} for flag -{}: {}", text::Quote(*value), name, *why));
    // Recorded so the environment cannot override an option given on the command line; a repeated
    // option keeps its last value.
    given.push_back(row);
  }
  // The environment fills in what the command line left out.
  for (const auto& o : kOptions) {
    if (o.env.empty() || std::find(given.begin(), given.end(), &o) != given.end()) continue;
    auto value = getenv(std::string(o.env));
    // An empty variable counts as unset.
    if (!value || value->empty()) continue;
    // Environment values are applied after all command-line ones, so BRIMLET_ATTACHMENTS=true
    // still turns on -mime even after -mime=false on the command line.
    if (auto why = o.set(s, *value)) return fail(fmt::format("invalid value {} for {}: {}", text::Quote(*value), o.env, *why));
  }
  return ParsedOptions{std::move(s), 0, {}};
}

// The Getenv over the process environment: an unset variable gives nullopt, and a set but empty
// one gives an empty string.
std::optional<std::string> ProcessEnv(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  if (!v) return std::nullopt;
  return std::string(v);
}

// Looks in order at the variable itself, at the file named by NAME_FILE, and at the file named
// after the lower-cased name in CREDENTIALS_DIRECTORY, e.g. notification_url, taking the first
// non-empty source. File contents are trimmed of surrounding space. An unreadable NAME_FILE is an
// error, while an unreadable file in the credentials directory is passed over.
Result<std::optional<Credential>> findCredential(const std::string& name, const Getenv& getenv) {
  auto nonEmpty = [&](const std::string& var) -> std::optional<std::string> {
    auto v = getenv(var);
    if (!v || v->empty()) return std::nullopt;
    return v;
  };
  if (auto v = nonEmpty(name)) return Credential{*v, name};
  if (auto file = nonEmpty(name + "_FILE")) {
    auto content = fs::ReadFile(*file);
    if (!content) return Fail(content.error());
    // The source names the variable or file, never the value, so it can be logged.
    return Credential{text::TrimSpace(*content), fmt::format("file {} ({}_FILE)", *file, name)};
  }
  if (auto dir = nonEmpty("CREDENTIALS_DIRECTORY")) {
    const std::string path = fs::Join(*dir, text::ToLower(name));
    auto content = fs::ReadFile(path);
    if (content) return Credential{text::TrimSpace(*content), fmt::format("file {} (CREDENTIALS_DIRECTORY)", path)};
  }
  return std::nullopt;
}

Result<std::string> readCredential(const std::string& name, const Getenv& getenv) {
  auto found = findCredential(name, getenv);
  if (!found) return Fail(found.error());
  // Unlike findCredential, this treats a credential found nowhere as an error.
  if (!*found) return Fail("credential " + name + " not found");
  return std::move((*found)->value);
}

// Only checks that the text splits into host and port; it neither resolves the host nor binds.
Error validateAddr(const std::string& addr) {
  auto hp = url::SplitHostPort(addr);
  if (!hp) return Error::Wrap("invalid address", hp.error());
  return {};
}

namespace {

// The line that stops the start at the first URL whose service refuses it, naming where the
// URL came from and never the URL.
std::optional<std::string> FirstBadURL(const std::string& url, const std::string& source,
                                       const std::string& routesPath, const mail::Routes* routes) {
  // An empty URL means none was set and is skipped, so routes alone can be checked.
  if (!url.empty()) {
    if (Error err = brimlet::Check(url); !err.ok()) return fmt::format("Invalid notification URL from {}: {}", source, err);
  }
  if (routes) return mail::FirstBadURL(*routes, routesPath);
  return std::nullopt;
}

// Reads the routes file again on SIGHUP: a good one is in force for the next transaction; a bad
// one is logged and the routes in force stay.
void ReloadRoutes(const Config& config, Live<mail::Routes>& live) {
  auto loaded = mail::Routes::Load(config.routes);
  if (!loaded) {
    log::Error("Cannot reload the routes: " + loaded.error().text());
    return;
  }
  // The new file is checked as strictly as at start, before it can replace the routes in force.
  if (auto bad = FirstBadURL("", "", config.routes, &*loaded)) {
    log::Error("Cannot reload the routes: " + *bad);
    return;
  }
  // Without a notification URL, a routes file with no route would leave nothing to deliver to.
  if (config.notificationURL.empty() && loaded->all().empty()) {
    log::Error("Cannot reload the routes: routes file " + config.routes + " has no route and there is no notification url");
    return;
  }
  // Each route target's takes are asked of its service before the routes are published, so a
  // session never sees routes without them.
  loaded->Describe(&brimlet::TakesOf);
  const std::size_t n = loaded->all().size();
  // Sessions take the routes at MAIL, so a transaction under way keeps the routes it began with.
  live.Set(std::make_shared<const mail::Routes>(std::move(*loaded)));
  log::Info(fmt::format("Reloaded routes file {}: {} {}", config.routes, n, n == 1 ? "route" : "routes"));
}

pace::Pacer::SendFn PacedSend() {
  // The lambda's parameters are owned strings, so they live in the coroutine frame for the whole
  // send.
  return [](std::string url, std::string message, types::Params params, http::Client client) -> asio::awaitable<Error> {
    co_return co_await brimlet::Send(url, message, std::move(params), std::move(client));
  };
}

pace::Events PaceEvents(const Config& config, metrics::Registry* registry) {
  const bool logMessages = config.log_messages;
  // Each event is counted in the registry when there is one, and is logged as a line only with
  // --log-messages.
  return {
      .waited =
          [registry, logMessages](std::string_view scheme, std::chrono::milliseconds waited) {
            if (registry) registry->Waited(scheme);
            if (!logMessages) return;
            log::MessageFacts facts;
            facts.targets = std::vector{std::string(scheme)};
            facts.ms = waited.count();
            log::Outcome("message waited", facts);
          },
      .throttled =
          [registry, logMessages](std::string_view scheme) {
            if (registry) registry->Throttled(scheme);
            if (!logMessages) return;
            log::MessageFacts facts;
            facts.targets = std::vector{std::string(scheme)};
            facts.reason = "the service asked to slow down";
            log::Outcome("message throttled", facts);
          },
  };
}

void ReloadUsers(const std::string& path, Live<access::Users>& live) {
  // A users file that fails to load leaves the users in force unchanged.
  auto users = access::Users::Load(path);
  if (!users) {
    log::Error("Cannot reload the users: " + users.error().text());
    return;
  }
  const std::size_t n = users->size();
  live.Set(std::make_shared<const access::Users>(std::move(*users)));
  log::Info(fmt::format("Reloaded users file {}: {} {}", path, n, n == 1 ? "user" : "users"));
}

}  // namespace

int Main(int argc, char** argv) {
  // argv[0] names the program in the usage text; with an empty argv a fixed name stands in and
  // there are no arguments.
  std::string program = argc > 0 ? argv[0] : "brimlet-relay";
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  auto parsed = ParseOptions(program, args);
  if (!parsed.config) {
    log::WriteAll(2, parsed.stderr_text);
    return parsed.exit_status;
  }
  Config config = std::move(*parsed.config);
  // -version exits before any file is read or any URL is checked.
  if (config.version) {
    log::WriteAll(1, fmt::format("brimlet-relay {}\n", VersionText()));
    return 0;
  }
  std::optional<mail::Routes> routes;
  if (!config.routes.empty()) {
    auto loaded = mail::Routes::Load(config.routes);
    if (!loaded) {
      log::Error(loaded.error().text());
      return 1;
    }
    routes = std::move(*loaded);
  }
  std::string urlSource = "--notification-url";
  // The credentials are consulted only when no -notification-url was given, and a credential that
  // is found changes the source named in later errors.
  if (config.notificationURL.empty()) {
    auto found = findCredential("NOTIFICATION_URL");
    if (!found) {
      log::Error("Cannot read NOTIFICATION_URL_FILE: " + found.error().text());
      return 1;
    }
    if (*found) {
      config.notificationURL = std::move((*found)->value);
      urlSource = std::move((*found)->source);
    }
  }
  // Routes that name targets make the notification URL only the default for the rest.
  if (config.notificationURL.empty() && (!routes || routes->all().empty())) {
    log::Error("Notification url is required");
    return 1;
  }
  // Runs after the credential lookup, so a URL taken from a file or variable is checked too.
  if (auto bad = FirstBadURL(config.notificationURL, urlSource, config.routes, routes ? &*routes : nullptr)) {
    log::Error(*bad);
    return 1;
  }
  if (!validateAddr(config.addr).ok() || (!config.tls_addr.empty() && !validateAddr(config.tls_addr).ok())) {
    log::Error("Invalid address");
    return 1;
  }
  // What each target takes besides the text, asked of its service once, here.
  const types::Takes defaultTakes = brimlet::TakesOf(config.notificationURL);
  std::optional<Live<mail::Routes>> liveRoutes;
  if (routes) {
    // Done before the routes become live, as on reload.
    routes->Describe(&brimlet::TakesOf);
    liveRoutes.emplace(std::make_shared<const mail::Routes>(std::move(*routes)));
  }
  std::optional<metrics::Registry> registry;
  // The registry exists only with -metrics-addr; everywhere it is passed on, a null registry means
  // nothing is counted.
  if (!config.metrics_addr.empty()) registry.emplace();
  // With --pace every request goes through one pacer, which knows every target's turn.
  std::optional<pace::Pacer> pacer;
  if (config.pace) pacer.emplace(PacedSend(), PaceEvents(config, registry ? &*registry : nullptr));
  // Every path sends a chunk through this: through the pacer with --pace.
  auto sendChunk = [&pacer](std::string url, std::string chunk, types::Params params) -> asio::awaitable<Error> {
    if (pacer) co_return co_await pacer->Send(std::move(url), std::move(chunk), std::move(params));
    co_return co_await brimlet::Send(url, chunk, std::move(params));
  };
  std::unique_ptr<Spooler> spooler;
  if (!config.spool.dir.empty()) {
    // The resolver reads the live routes, so a spooled message follows a reload when it is
    // delivered.
    auto started = Spooler::Start(
        config, ResolveTargets(config.notificationURL, defaultTakes, liveRoutes ? &*liveRoutes : nullptr), sendChunk,
        registry ? &*registry : nullptr);
    if (!started) {
      log::Error(started.error().text());
      return 1;
    }
    spooler = std::move(*started);
  }
  Options options;
  // The certificate and key must be given together, and a TLS listening address needs them.
  if (config.tls_cert.empty() != config.tls_key.empty() || (!config.tls_addr.empty() && config.tls_cert.empty())) {
    log::Error("TLS needs both -tls-cert and -tls-key");
    return 1;
  }
  if (!config.tls_cert.empty()) {
    auto tls = TlsConfig::Load(config.tls_cert, config.tls_key);
    if (!tls) {
      log::Error("Cannot load the TLS certificate: " + tls.error().text());
      return 1;
    }
    options.tls = std::move(*tls);
  }
  std::shared_ptr<Live<access::Users>> liveUsers;
  if (!config.users_file.empty()) {
    auto users = access::Users::Load(config.users_file);
    if (!users) {
      log::Error(users.error().text());
      return 1;
    }
    liveUsers = std::make_shared<Live<access::Users>>(std::make_shared<const access::Users>(std::move(*users)));
    options.users = liveUsers;
  }
  options.allow = config.allow;
  options.log_messages = config.log_messages;
  // Only warns, without refusing to start, when neither login nor network filter is set and either
  // listening address reaches beyond loopback.
  if (!options.users && !options.allow &&
      !(LoopbackOnly(config.addr) && (config.tls_addr.empty() || LoopbackOnly(config.tls_addr))))
    log::Warn("Listening beyond this host with neither -users nor -allow: anyone who reaches the port can send notifications");
  RaiseOpenFileLimit();
  KeepHeapTop();
  // With the spool, its courier folds what it holds; without, the sessions' messages wait here.
  std::optional<Coalescer> coalescer;
  if (config.coalesce.count() > 0 && !spooler) coalescer.emplace(config.coalesce, config.forward_timeout, sendChunk);
  RelayBackend backend(config, {
      // The strings are copied into sendChunk's frame, which outlives the caller's views.
      .send = [&sendChunk](std::string_view rawURL, std::string_view message,
                           const types::Params& params) -> asio::awaitable<Error> {
        return sendChunk(std::string(rawURL), std::string(message), params);
      },
      .defaultTakes = defaultTakes,
      .routes = liveRoutes ? &*liveRoutes : nullptr,
      .metrics = registry ? &*registry : nullptr,
      .spooler = spooler.get(),
      .coalescer = coalescer ? &*coalescer : nullptr,
  });
  options.addr = config.addr;
  options.max_message_bytes = static_cast<std::size_t>(config.max_message_size);
  options.tls_addr = config.tls_addr;
  options.error_log = std::make_shared<log::LineLogger>("smtp/server ", 2);
  options.metrics = registry ? &*registry : nullptr;
  if (liveRoutes || liveUsers) {
    // liveUsers is captured by shared pointer, config and liveRoutes by reference; users are
    // reloaded before routes, and each keeps its old contents when its file is bad.
    options.on_hangup = [&config, &liveRoutes, liveUsers] {
      if (liveUsers) ReloadUsers(config.users_file, *liveUsers);
      if (liveRoutes) ReloadRoutes(config, *liveRoutes);
    };
  }
  Server server(backend, options);
  // Made before the port accepts, so that the relay holds all it keeps once a client can connect.
  Control control(server, registry ? &*registry : nullptr, config.metrics_addr, config.drain);
  log::Info("Starting server at " + config.addr);
  if (!config.tls_addr.empty()) log::Info("Starting TLS server at " + config.tls_addr);
  // Listen opens the ports first; the control endpoint starts only if that worked, and readiness
  // is notified only once both have succeeded.
  Error err = server.Listen();
  if (err.ok()) err = control.Start();
  if (err.ok()) {
    Notify("READY=1");
    // Serve blocks until the server stops; an error from any of the three steps ends the start
    // with status 1.
    err = server.Serve();
  }
  if (!err.ok()) {
    log::Error(err.text());
    return 1;
  }
  // Dropped counts the connections still open when the drain time ran out; a stop with none open
  // logs just "Server stopped".
  if (std::size_t dropped = server.Dropped())
    log::Info(fmt::format("Server stopped; the drain time ran out with {} {} open", dropped,
                          dropped == 1 ? "connection" : "connections"));
  else
    log::Info("Server stopped");
  return 0;
}

}  // namespace brimlet::smtp::server
