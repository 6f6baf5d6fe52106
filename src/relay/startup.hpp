#pragma once
// Start-up of the relay: options, credential lookup and address checks.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "relay/config.hpp"

namespace brimlet::smtp::server {

// Outcome of option parsing: the configuration, or an exit status with the text for standard error.
struct ParsedOptions {
  std::optional<Config> config;
  int exit_status = 0;
  std::string stderr_text;
};
using Getenv = std::function<std::optional<std::string>(const std::string&)>;
std::optional<std::string> ProcessEnv(const std::string& name);

// Options on the command line win; an option left out is read from its environment variable, if it has one.
ParsedOptions ParseOptions(const std::string& program, const std::vector<std::string>& args,
                           const Getenv& getenv = ProcessEnv);

// A credential and where it was found, in words for a log line: "NOTIFICATION_URL",
// "file /run/url (NOTIFICATION_URL_FILE)", "file /run/creds/notification_url (CREDENTIALS_DIRECTORY)".
struct Credential {
  std::string value;
  std::string source;
};
// The environment variable, then NAME_FILE, then $CREDENTIALS_DIRECTORY/name. Finding none is
// no error; a NAME_FILE that cannot be read is, and the directory is then not consulted.
Result<std::optional<Credential>> findCredential(const std::string& name, const Getenv& getenv = ProcessEnv);
// The same with "credential NAME not found" for none.
Result<std::string> readCredential(const std::string& name, const Getenv& getenv = ProcessEnv);

Error validateAddr(const std::string& addr);

// Runs the relay; returns the process exit status.
int Main(int argc, char** argv);

}  // namespace brimlet::smtp::server
