// Hooks that do nothing, for the programs of the fuzz build that are not
// fuzzers (build-time tools, tests); a fuzzer's bridge replaces them.
#include <cstdint>

extern "C" {
__attribute__((weak, no_sanitize_coverage)) void __sanitizer_cov_trace_pc() {}
__attribute__((weak, no_sanitize_coverage)) void __sanitizer_cov_trace_cmpf(float, float) {}
__attribute__((weak, no_sanitize_coverage)) void __sanitizer_cov_trace_cmpd(double, double) {}
}
