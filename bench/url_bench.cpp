// Parse speed of the URL parser: typical web-app addresses and every input of
// the WPT URL data. Reports time per URL.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "url/url.hpp"

namespace {

const char* const kTypical[] = {
    "https://staging.korvo.example/w1/tasks/t1?tab=log#x",
    "https://staging.korvo.example/desktop",
    "https://staging.korvo.example/w1/home",
    "http://127.0.0.1:47811/w1/tasks?filter=open&sort=-updated",
    "korvo-staging://open/w1/tasks/t42",
};

void BM_ParseTypical(benchmark::State& state) {
  const char* input = kTypical[state.range(0)];
  state.SetLabel(input);
  for (auto _ : state) {
    auto u = url::parse(input);
    benchmark::DoNotOptimize(u);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ParseTypical)->DenseRange(0, std::size(kTypical) - 1);

void BM_ResolveRelative(benchmark::State& state) {
  auto base = url::parse("https://staging.korvo.example/w1/tasks/t1");
  for (auto _ : state) {
    auto u = url::parse("../home?tab=log", &*base);
    benchmark::DoNotOptimize(u);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ResolveRelative);

void BM_ParseHrefRoundTrip(benchmark::State& state) {
  for (auto _ : state) {
    auto u = url::parse(kTypical[0]);
    std::string href = u->href();
    benchmark::DoNotOptimize(href);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ParseHrefRoundTrip);

struct Case {
  std::string input;
  std::optional<url::Url> base;
};

// Cases whose base does not parse are left out: they measure nothing.
std::vector<Case> load_wpt() {
  const char* path = std::getenv("KORVO_URLTESTDATA");
#ifdef KORVO_URLTESTDATA
  if (!path) path = KORVO_URLTESTDATA;
#endif
  std::vector<Case> cases;
  std::ifstream file(path ? path : "");
  if (!file) return cases;
  for (const auto& c : nlohmann::json::parse(file)) {
    if (!c.is_object()) continue;
    Case one{c.at("input").get<std::string>(), std::nullopt};
    if (!c.at("base").is_null()) {
      auto base = url::parse(c.at("base").get<std::string>());
      if (!base) continue;
      one.base = std::move(*base);
    }
    cases.push_back(std::move(one));
  }
  return cases;
}

void BM_ParseWptData(benchmark::State& state) {
  static const std::vector<Case> cases = load_wpt();
  if (cases.empty()) {
    state.SkipWithError("WPT URL data not found (set KORVO_URLTESTDATA)");
    return;
  }
  // Bases were parsed while loading: the figure is for the inputs alone.
  for (auto _ : state) {
    for (const auto& c : cases) {
      auto u = url::parse(c.input, c.base ? &*c.base : nullptr);
      benchmark::DoNotOptimize(u);
    }
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(cases.size()));
  // Seconds per URL, printed with an SI prefix (e.g. "250n").
  state.counters["per_url"] = benchmark::Counter(
      static_cast<double>(cases.size()),
      benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_ParseWptData);

}  // namespace

BENCHMARK_MAIN();
