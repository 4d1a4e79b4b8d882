// Parse speed of the URL parser: typical web-app addresses and every input of
// the WPT URL data. Reports time per URL, and at the end the typical set's
// mean against copying the same inputs into a string in the same run.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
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

// The baseline: what merely owning a copy of the input costs.
void BM_CopyTypical(benchmark::State& state) {
  const char* input = kTypical[state.range(0)];
  state.SetLabel(input);
  for (auto _ : state) {
    std::string copy(input);
    benchmark::DoNotOptimize(copy);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CopyTypical)->DenseRange(0, std::size(kTypical) - 1);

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

// Prints the usual table, then the typical set's mean time per URL.
class SummaryReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& run : runs) {
      if (run.run_type != Run::RT_Iteration || run.error_occurred) continue;
      auto& [sum, count] = times_[run.run_name.function_name + "/" + run.run_name.args];
      sum += run.GetAdjustedRealTime();
      ++count;
    }
    ConsoleReporter::ReportRuns(runs);
  }

  void Finalize() override {
    ConsoleReporter::Finalize();
    const double parse = mean_of("BM_ParseTypical/"), copy = mean_of("BM_CopyTypical/");
    if (parse <= 0) return;
    std::printf("typical set: %.1f ns per URL", parse);
    if (copy > 0) std::printf(", %.1f x the copy baseline (%.1f ns)", parse / copy, copy);
    std::printf("\n");
  }

 private:
  // The mean over the typical inputs of each one's mean time, in ns.
  double mean_of(const std::string& prefix) const {
    double total = 0;
    int inputs = 0;
    for (const auto& [name, entry] : times_) {
      if (name.rfind(prefix, 0) != 0) continue;
      total += entry.first / entry.second;
      ++inputs;
    }
    return inputs ? total / inputs : 0;
  }

  std::map<std::string, std::pair<double, int>> times_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  SummaryReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
