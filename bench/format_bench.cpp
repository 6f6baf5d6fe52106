// Cost of filling a service configuration from a notification URL: URL parse,
// resolver, defaults and six query keys.
#include <benchmark/benchmark.h>

#include "dispatch/format/format.hpp"

namespace {

using namespace brimlet;

struct Config : types::EnumlessConfig {
  std::string WebhookID, Token, Title, Username, Avatar;
  std::uint64_t Color = 0, ColorError = 0, ColorWarn = 0, ColorInfo = 0, ColorDebug = 0;
  bool SplitLines = false, JSON = false;
  url::URL GetURL() const override { return {}; }
  Error SetURL(const url::URL&) override { return {}; }
};

// Field table the format code reads for Config: WebhookID and Token take URL parts (host and
// user), the rest take query keys, with default text applied by SetDefaultProps and base "16" for
// the colour numbers.
constexpr auto FieldsOf(const Config*) {
  using format::Field;
  return format::Fields<Config>(
      Field("WebhookID", &Config::WebhookID, {.url = "host"}), Field("Token", &Config::Token, {.url = "user"}),
      Field("Title", &Config::Title, {.key = "title", .def = ""}),
      Field("Username", &Config::Username, {.key = "username", .def = "", .desc = "Override the username"}),
      Field("Avatar", &Config::Avatar, {.key = "avatar,avatarurl", .def = "", .desc = "Override the avatar"}),
      Field("Color", &Config::Color, {.key = "color", .def = "0x50D9ff", .desc = "plain", .base = "16"}),
      Field("ColorError", &Config::ColorError, {.key = "colorError", .def = "0xd60510", .desc = "error", .base = "16"}),
      Field("ColorWarn", &Config::ColorWarn, {.key = "colorWarn", .def = "0xffc441", .desc = "warn", .base = "16"}),
      Field("ColorInfo", &Config::ColorInfo, {.key = "colorInfo", .def = "0x2488ff", .desc = "info", .base = "16"}),
      Field("ColorDebug", &Config::ColorDebug, {.key = "colorDebug", .def = "0x7b00ab", .desc = "debug", .base = "16"}),
      Field("SplitLines", &Config::SplitLines, {.key = "splitLines", .def = "Yes", .desc = "split"}),
      Field("JSON", &Config::JSON, {.key = "json", .def = "No", .desc = "json"}));
}

constexpr const char* kURL =
    "discord://token-secret@123456789012345678?title=Build+failed&username=ci&avatar=https%3A%2F%2Fx.example%2Fa.png"
    "&color=0xff0000&splitLines=no&json=yes";

// Times the whole fill on every iteration: a fresh URL parse and a fresh Config, defaults first,
// then the query values over them.
void BM_ConfigFromURL(benchmark::State& state) {
  for (auto _ : state) {
    auto u = url::Parse(kURL);
    auto config = std::make_unique<Config>();
    format::PropKeyResolver pkr(*config);
    // Defaults go in before the query, so any key absent from kURL keeps its default.
    Error err = pkr.SetDefaultProps(nullptr);
    config->WebhookID = u->Hostname();
    config->Token = u->user->username;
    const url::Values query = u->Query();
    for (const auto& [key, values] : query.map()) {
      // Only the first value of a repeated key is used; a failing key does not stop the loop, and
      // err ends up holding the last failure.
      if (Error e = pkr.Set(key, values.front()); !e.ok()) err = e;
    }
    benchmark::DoNotOptimize(err);
    benchmark::DoNotOptimize(config->Color);
  }
}
BENCHMARK(BM_ConfigFromURL);

// Setup runs once outside the timed loop, so only BuildQuery is measured, over the defaults plus a
// changed Title.
void BM_BuildQuery(benchmark::State& state) {
  Config config;
  format::PropKeyResolver pkr(config);
  (void)pkr.SetDefaultProps(nullptr);
  config.Title = "Build failed";
  for (auto _ : state) benchmark::DoNotOptimize(format::BuildQuery(pkr));
}
BENCHMARK(BM_BuildQuery);

}  // namespace
