// Locating and initialising a service from a notification URL, as every forwarded chunk does.
#include <benchmark/benchmark.h>

#include "dispatch/router/router.hpp"

namespace {

// Each iteration builds the service from the full URL, all six query keys included, with one
// router built outside the loop.
void BM_LocateDiscordSixKeys(benchmark::State& state) {
  const brimlet::router::ServiceRouter router;
  const std::string url =
      "discord://token-abcdef@123456789012345678?avatar=https%3A%2F%2Fexample.com%2Fa.png&color=0xff0000"
      "&colorerror=%23aa0000&splitlines=no&title=Build+failed&username=relay";
  for (auto _ : state) {
    auto service = router.Configure(url);
    // A failed Configure marks the run as errored rather than timing a failure path.
    if (!service) state.SkipWithError("configure failed");
    benchmark::DoNotOptimize(service);
  }
}
BENCHMARK(BM_LocateDiscordSixKeys);

void BM_LocateGenericCustom(benchmark::State& state) {
  const brimlet::router::ServiceRouter router;
  // Two of the query keys are percent-encoded, so decoding them is part of the measured work.
  const std::string url = "generic+https://hooks.example.com/notify?template=json&title=t&%40x-token=abc&%24source=relay";
  for (auto _ : state) {
    auto service = router.Configure(url);
    if (!service) state.SkipWithError("configure failed");
    benchmark::DoNotOptimize(service);
  }
}
BENCHMARK(BM_LocateGenericCustom);

}  // namespace
