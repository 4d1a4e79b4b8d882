/*
 * Decodes PNG and ICO data with a small local reader to check the default window icon and the icon
 * file. decode_png walks the PNG chunks, inflates the joined IDAT data with zlib and undoes the
 * per-row filters into plain RGBA. The window icon in the context must equal the decoded 32-pixel
 * image, and each image in the ICO must decode to its listed size.
 */
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "context_fixture.hpp"
#include "generated/config_test_data.hpp"

namespace {

struct Image {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> rgba;
};

// Reads four bytes starting at at as a big-endian unsigned number, the form PNG uses for lengths
// and sizes.
std::uint32_t be32(std::string_view bytes, std::size_t at) {
  auto b = [&](std::size_t i) {
    return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at + i]));
  };
  return b(0) << 24 | b(1) << 16 | b(2) << 8 | b(3);
}

// Reads size bytes starting at at as little-endian, beginning with the last byte, so the bytes 06
// 00 read as 6.
std::uint32_t le(std::string_view bytes, std::size_t at, int size) {
  std::uint32_t value = 0;
  for (int i = size - 1; i >= 0; --i)
    value = value << 8 | static_cast<unsigned char>(bytes[at + i]);
  return value;
}

// PNG Paeth predictor: picks whichever of left a, above b and upper-left c lies nearest to a + b -
// c, preferring a and then b on ties.
std::uint8_t paeth(int a, int b, int c) {
  int p = a + b - c;
  int pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
  if (pa <= pb && pa <= pc) return static_cast<std::uint8_t>(a);
  return static_cast<std::uint8_t>(pb <= pc ? b : c);
}

// An 8-bit RGBA, non-interlaced PNG, as the icon script writes them.
Image decode_png(std::string_view png) {
  Image image;
  EXPECT_EQ(png.substr(0, 8), std::string_view("\x89PNG\r\n\x1a\n", 8));
  std::string idat;
  // Each chunk is a 4-byte length, a 4-byte type, the data and a 4-byte CRC, hence the step of 12
  // + length. The CRCs are not checked.
  for (std::size_t at = 8; at + 8 <= png.size();) {
    auto length = be32(png, at);
    auto type = png.substr(at + 4, 4);
    auto data = png.substr(at + 8, length);
    if (type == "IHDR") {
      image.width = be32(data, 0);
      image.height = be32(data, 4);
      // The five bytes after width and height are bit depth 8, color type 6 (RGBA), and zero for
      // the compression, filter and interlace methods.
      EXPECT_EQ(data.substr(8, 5), std::string_view("\x08\x06\x00\x00\x00", 5));
    } else if (type == "IDAT") {
      idat += data;
    }
    at += 12 + length;
  }
  const std::size_t stride = image.width * 4;
  // Each row is one filter byte followed by stride bytes, so a 32-pixel image inflates to 32 × 129
  // = 4128 bytes.
  std::vector<std::uint8_t> raw(image.height * (stride + 1));
  uLongf raw_size = raw.size();
  EXPECT_EQ(
      uncompress(raw.data(), &raw_size, reinterpret_cast<const Bytef*>(idat.data()), idat.size()),
      Z_OK);
  EXPECT_EQ(raw_size, raw.size());

  image.rgba.resize(image.height * stride);
  for (std::size_t y = 0; y < image.height; ++y) {
    std::uint8_t filter = raw[y * (stride + 1)];
    const std::uint8_t* in = &raw[y * (stride + 1) + 1];
    std::uint8_t* out = &image.rgba[y * stride];
    // Prediction reads bytes that have already been reconstructed. a is the same channel of the
    // pixel to the left, b the byte above and c the byte above-left, each 0 outside the image.
    // Filter values above 3 fall through to Paeth.
    const std::uint8_t* up = y ? out - stride : nullptr;
    for (std::size_t x = 0; x < stride; ++x) {
      int a = x >= 4 ? out[x - 4] : 0;
      int b = up ? up[x] : 0;
      int c = (up && x >= 4) ? up[x - 4] : 0;
      int predictor = filter == 0   ? 0
                      : filter == 1 ? a
                      : filter == 2 ? b
                      : filter == 3 ? (a + b) / 2
                                    : paeth(a, b, c);
      // The sum wraps modulo 256 through the uint8_t cast, as PNG unfiltering requires.
      out[x] = static_cast<std::uint8_t>(in[x] + predictor);
    }
  }
  return image;
}

TEST(WindowIcon, EqualsTheDecoded32PixelImage) {
  const auto& icon = korvo::test::context().default_window_icon;
  auto png = decode_png(korvo::test_data::icon_32_png());
  EXPECT_EQ(png.width, 32u);
  EXPECT_EQ(png.height, 32u);
  ASSERT_EQ(icon.rgba.size(), 4096u);
  EXPECT_EQ(icon.rgba, png.rgba);
}

TEST(WindowIcon, LightSquareWithTransparentCornersAndDarkEmblem) {
  const auto& rgba = korvo::test::context().default_window_icon.rgba;
  auto pixel = [&](int x, int y) { return &rgba[(y * 32 + x) * 4]; };
  for (auto [x, y] : {std::pair{0, 0}, {31, 0}, {0, 31}, {31, 31}}) {
    EXPECT_EQ(pixel(x, y)[3], 0) << x << "," << y;
  }
  const std::uint8_t* edge = pixel(2, 16);
  EXPECT_EQ((std::vector<int>{edge[0], edge[1], edge[2], edge[3]}),
            (std::vector<int>{242, 239, 233, 255}));
  const std::uint8_t* stem = pixel(11, 16);
  // A channel sum under 192 means the average channel is below 64, so the pixel counts as dark.
  EXPECT_LT(stem[0] + stem[1] + stem[2], 3 * 64);
  EXPECT_EQ(stem[3], 255);
}

TEST(IconFile, SixPngImagesInResourceOrder) {
  std::string_view ico = korvo::test_data::icon_ico();
  ASSERT_GE(ico.size(), 6u + 6 * 16);
  // ICO header: reserved 0, type 1, then an image count of 6. The 16-byte directory entries follow
  // from offset 6.
  EXPECT_EQ(le(ico, 0, 2), 0u);
  EXPECT_EQ(le(ico, 2, 2), 1u);
  ASSERT_EQ(le(ico, 4, 2), 6u);
  const std::uint32_t sizes[] = {32, 16, 24, 48, 64, 256};
  for (int i = 0; i < 6; ++i) {
    std::size_t entry = 6 + 16 * i;
    std::uint32_t size = sizes[i];
    // Width and height are single bytes, so 256 is stored as 0, hence size % 256. Each entry also
    // gives 32 bits per pixel, then the image length at +8 and its offset at +12.
    EXPECT_EQ(le(ico, entry, 1), size % 256) << size;
    EXPECT_EQ(le(ico, entry + 1, 1), size % 256) << size;
    EXPECT_EQ(le(ico, entry + 6, 2), 32u) << size;
    auto length = le(ico, entry + 8, 4);
    auto offset = le(ico, entry + 12, 4);
    ASSERT_LE(offset + length, ico.size());
    auto image = decode_png(ico.substr(offset, length));
    EXPECT_EQ(image.width, size);
    EXPECT_EQ(image.height, size);
    if (size == 32) {
      EXPECT_EQ(ico.substr(offset, length), korvo::test_data::icon_32_png());
    }
  }
}

}  // namespace
