// Feeds libFuzzer from g++'s coverage hooks. g++ calls
// __sanitizer_cov_trace_pc at the start of every basic block; each pair of
// consecutive blocks (an edge) counts into a table that libFuzzer reads as
// its own 8-bit counters, with a made-up PC table beside it so that its
// "cov:" figure counts edge slots. Comparisons reach libFuzzer's own
// trace-cmp hooks directly; only the floating-point ones g++ adds are
// missing there.
#include <cstddef>
#include <cstdint>

extern "C" {
void __sanitizer_cov_8bit_counters_init(std::uint8_t* begin, std::uint8_t* end);
void __sanitizer_cov_pcs_init(const std::uintptr_t* begin, const std::uintptr_t* end);
}

namespace {

constexpr std::size_t kSlots = std::size_t{1} << 18;

alignas(4096) std::uint8_t counters[kSlots];

struct PcEntry {
  std::uintptr_t pc;
  std::uintptr_t flags;  // 1 marks a function entry; none of ours is
};
PcEntry pcs[kSlots];

thread_local std::uintptr_t previous_block;

__attribute__((constructor, no_sanitize_coverage)) void register_counters() {
  for (std::size_t i = 0; i < kSlots; ++i) pcs[i] = {i + 1, 0};
  __sanitizer_cov_8bit_counters_init(counters, counters + kSlots);
  __sanitizer_cov_pcs_init(reinterpret_cast<const std::uintptr_t*>(pcs),
                           reinterpret_cast<const std::uintptr_t*>(pcs + kSlots));
}

}  // namespace

extern "C" {

__attribute__((no_sanitize_coverage, no_sanitize("address", "undefined"))) void
__sanitizer_cov_trace_pc() {
  auto pc = reinterpret_cast<std::uintptr_t>(__builtin_return_address(0));
  // Spread the block addresses, which are close together, over the table.
  std::uintptr_t block = (pc * 0x9E3779B97F4A7C15ull) >> 40;
  ++counters[(block ^ previous_block) & (kSlots - 1)];
  previous_block = block >> 1;
}

__attribute__((no_sanitize_coverage)) void __sanitizer_cov_trace_cmpf(float, float) {}
__attribute__((no_sanitize_coverage)) void __sanitizer_cov_trace_cmpd(double, double) {}

}  // extern "C"
