/*
 * Looks up page files in a table of brotli-compressed assets and decompresses the chosen file in
 * full on each request. "/" maps to /index.html, and any path without its own entry also falls
 * back to /index.html. As a result, the "no asset" error appears only when the table lacks an
 * index.
 */
#include "shell/core/assets.hpp"

#include <brotli/decode.h>

#include <cstdint>
#include <memory>
#include <new>

namespace shell {

namespace {

constexpr std::string_view kIndex = "/index.html";

std::expected<std::string, std::string> brotli_decode(const std::vector<std::uint8_t>& stored) {
  std::unique_ptr<BrotliDecoderState, decltype(&BrotliDecoderDestroyInstance)> decoder(
      BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), &BrotliDecoderDestroyInstance);
  // A null instance means the decoder could not allocate, which is reported as std::bad_alloc.
  if (!decoder) throw std::bad_alloc();

  std::string out;
  std::size_t available_in = stored.size();
  const std::uint8_t* next_in = stored.data();
  std::uint8_t buffer[4096];
  // Output drains through a 4 KiB buffer that is appended each round, and NEEDS_MORE_OUTPUT loops
  // again. All input is supplied at once, so NEEDS_MORE_INPUT can only mean a truncated stream.
  for (;;) {
    std::size_t available_out = sizeof buffer;
    std::uint8_t* next_out = buffer;
    auto result = BrotliDecoderDecompressStream(decoder.get(), &available_in, &next_in,
                                                &available_out, &next_out, nullptr);
    out.append(reinterpret_cast<const char*>(buffer), sizeof buffer - available_out);
    if (result == BROTLI_DECODER_RESULT_SUCCESS) return out;
    if (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) continue;
    if (result == BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT) {
      return std::unexpected(std::string("the stored stream ends early"));
    }
    return std::unexpected(
        std::string(BrotliDecoderErrorString(BrotliDecoderGetErrorCode(decoder.get()))));
  }
}

}  // namespace

std::expected<std::string, std::string> decompress_asset(const PageAssets& assets,
                                                         std::string_view path) {
  auto found = assets.files.find(path == "/" ? kIndex : path);
  if (found == assets.files.end()) found = assets.files.find(kIndex);
  if (found == assets.files.end()) {
    return std::unexpected("no asset for " + std::string(path));
  }
  auto page = brotli_decode(found->second);
  if (!page) return std::unexpected("asset " + found->first + " is unreadable: " + page.error());
  return page;
}

}  // namespace shell
