#include "src/lib/windows.hpp"

#include <bit>
#include <cstdint>
#include <cstdio>

#include "generated/lib_scripts.hpp"
#include "src/lib/shared.hpp"

namespace korvo {

namespace {

// SipHash-1-3 with both key halves zero: stable across runs and builds, so a
// path keeps its window label (and its remembered window state) for good.
class SipHash13 {
 public:
  void write(std::uint8_t byte) {
    tail_ |= std::uint64_t{byte} << (8 * (length_ % 8));
    ++length_;
    if (length_ % 8 == 0) {
      compress(tail_);
      tail_ = 0;
    }
  }

  std::uint64_t finish() {
    compress(tail_ | (std::uint64_t{length_ & 0xff} << 56));
    v2_ ^= 0xff;
    round();
    round();
    round();
    return v0_ ^ v1_ ^ v2_ ^ v3_;
  }

 private:
  void compress(std::uint64_t block) {
    v3_ ^= block;
    round();
    v0_ ^= block;
  }

  void round() {
    v0_ += v1_;
    v1_ = std::rotl(v1_, 13);
    v1_ ^= v0_;
    v0_ = std::rotl(v0_, 32);
    v2_ += v3_;
    v3_ = std::rotl(v3_, 16);
    v3_ ^= v2_;
    v0_ += v3_;
    v3_ = std::rotl(v3_, 21);
    v3_ ^= v0_;
    v2_ += v1_;
    v1_ = std::rotl(v1_, 17);
    v1_ ^= v2_;
    v2_ = std::rotl(v2_, 32);
  }

  std::uint64_t v0_ = 0x736f6d6570736575ULL;
  std::uint64_t v1_ = 0x646f72616e646f6dULL;
  std::uint64_t v2_ = 0x6c7967656e657261ULL;
  std::uint64_t v3_ = 0x7465646279746573ULL;
  std::uint64_t tail_ = 0;
  std::uint64_t length_ = 0;
};

shell::WindowParams common_params(std::string label, std::string url) {
  shell::WindowParams params;
  params.label = std::move(label);
  params.url = std::move(url);
  params.title = std::string(PRODUCT_NAME);
  params.user_agent = std::string(DESKTOP_USER_AGENT);
  params.init_script = std::string(window_open_script());
  return params;
}

}  // namespace

std::string_view window_open_script() { return scripts::window_open_script(); }

shell::WindowParams main_window_params(std::string url) {
  shell::WindowParams params = common_params("main", std::move(url));
  params.width = 1280;
  params.height = 820;
  params.min_width = 900;
  params.min_height = 600;
  return params;
}

shell::WindowParams child_window_params(std::string label, std::string url) {
  shell::WindowParams params = common_params(std::move(label), std::move(url));
  params.width = 1180;
  params.height = 780;
  params.min_width = 700;
  params.min_height = 500;
  return params;
}

std::string child_label(std::string_view path) {
  SipHash13 hash;
  for (char c : path) hash.write(static_cast<std::uint8_t>(c));
  // The trailing 0xFF is part of the label scheme: remembered window states
  // are keyed by these labels, so the bytes hashed must never change.
  hash.write(0xff);
  char digits[17];
  std::snprintf(digits, sizeof digits, "%llx", static_cast<unsigned long long>(hash.finish()));
  return std::string("child-") + digits;
}

}  // namespace korvo
