// The UTS #46 mapping data, generated into idna_table.cpp.
#pragma once

#include <cstddef>
#include <cstdint>

namespace url::detail {

enum IdnaStatus : std::uint8_t { kValid, kMapped, kDisallowed, kDeviation, kIgnored };

// Code points from `first` up to the next range's first share one answer. A
// mapped or deviation range maps each of them to the `length` code points at
// `mapping` in the pool.
struct IdnaRange {
  std::uint32_t first;
  std::uint16_t mapping;
  std::uint8_t length;
  IdnaStatus status;
};

extern const char kIdnaUnicodeVersion[];
extern const IdnaRange kIdnaRanges[];
extern const std::size_t kIdnaRangeCount;
extern const char32_t kIdnaMappingPool[];

}  // namespace url::detail
