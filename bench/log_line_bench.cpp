// One log line on the standard-output path, written to /dev/null: a message with nothing to
// escape (almost every line) and one whose peer text holds control characters. The results go to
// standard error, since standard output is the logger's.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <iostream>

#include "orvanta/log/log.hpp"

namespace olog = orvanta::log;

namespace {

void BM_LineNothingToEscape(benchmark::State& state) {
  for (auto _ : state)
    olog::warn("orvanta::quic_client", "L2 QUIC connection error for {}: {}", "AAPL",
               "QUIC auth failed: {\"status\":\"denied\",\"reason\":\"subscription expired\"}");
}
BENCHMARK(BM_LineNothingToEscape);

void BM_LineWithControls(benchmark::State& state) {
  for (auto _ : state)
    olog::warn("orvanta::quic_client", "L2 QUIC connection error for {}: {}", "AAPL",
               "QUIC auth failed: {\"status\":\"denied\",\"reason\":\"\x1b]0;t\x07\x1b[2J\r\nsubscription expired\"}");
}
BENCHMARK(BM_LineWithControls);

}  // namespace

int main(int argc, char** argv) {
  if (std::freopen("/dev/null", "w", stdout) == nullptr) return 1;
  if (!olog::install(false)) return 1;
  benchmark::Initialize(&argc, argv);
  benchmark::ConsoleReporter reporter(benchmark::ConsoleReporter::OO_None);
  reporter.SetOutputStream(&std::cerr);
  reporter.SetErrorStream(&std::cerr);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
