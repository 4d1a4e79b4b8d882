// Build-time helper: compresses one file with Brotli at the highest quality.
//   korvo_brotli <input> <output>
#include <brotli/encode.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s <input> <output>\n", argv[0]);
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "cannot read %s\n", argv[1]);
    return 1;
  }
  // Reads the whole input file into memory as raw bytes.
  std::string input((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());

  // BrotliEncoderMaxCompressedSize bounds the output, so the one-shot call has room. size goes in
  // as the capacity and comes back as the number of bytes written.
  std::vector<std::uint8_t> output(BrotliEncoderMaxCompressedSize(input.size()));
  std::size_t size = output.size();
  // Uses the highest quality, the default window and the text mode hint; a zero return means the
  // encoder failed.
  if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_TEXT,
                             input.size(), reinterpret_cast<const std::uint8_t*>(input.data()),
                             &size, output.data())) {
    std::fprintf(stderr, "cannot compress %s\n", argv[1]);
    return 1;
  }
  std::ofstream out(argv[2], std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(output.data()), static_cast<std::streamsize>(size));
  // The stream state is checked after the write, so a failure to open or to write is reported
  // here.
  if (!out) {
    std::fprintf(stderr, "cannot write %s\n", argv[2]);
    return 1;
  }
  return 0;
}
