// What the HTTPS helper and the process that started it say to each other.
//
// The helper is this program's own executable started again as
//   <exe> HELPER_ARGUMENT <parent pid> get|download <max bytes> <deadline ms>
//         <low-speed seconds> <url> <extra CA file or "">
// with /dev/null on 0 and 1, the parent's 2, the reply pipe on REPLY_FD, for
// a download the destination on DESTINATION_FD, and nothing else. It writes
// records to the pipe: a header of one type byte and a 4-byte little-endian
// payload length, then the payload. Any number of chunks, then one answer.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace shell::transport_protocol {

inline constexpr char HELPER_ARGUMENT[] = "--korvo-https-helper";
inline constexpr int REPLY_FD = 3;
inline constexpr int DESTINATION_FD = 4;

enum class Record : std::uint8_t {
  // u64 length, u64 announced total plus one (0: none), then for a get the
  // `length` body bytes; a download's bytes went to DESTINATION_FD.
  chunk = 1,
  // Empty: the transfer succeeded.
  done = 2,
  // The transfer's error sentence.
  failed = 3,
};

inline constexpr std::size_t HEADER_BYTES = 5;
inline constexpr std::size_t CHUNK_FIELDS_BYTES = 16;
// Larger than any chunk libcurl hands over; the helper splits anything longer.
inline constexpr std::size_t MAX_CHUNK_BYTES = 1024 * 1024;
inline constexpr std::size_t MAX_TEXT_BYTES = 4096;

inline void append_u32(std::string& out, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
}

inline void append_u64(std::string& out, std::uint64_t value) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
}

inline std::uint64_t read_le(std::string_view bytes) {
  std::uint64_t value = 0;
  for (std::size_t i = bytes.size(); i-- > 0;) {
    value = (value << 8) | static_cast<std::uint8_t>(bytes[i]);
  }
  return value;
}

inline std::string header(Record type, std::uint32_t length) {
  std::string out(1, static_cast<char>(type));
  append_u32(out, length);
  return out;
}

// The header and fields of a chunk record; a get's body bytes follow.
inline std::string chunk_head(std::size_t length, std::optional<std::uint64_t> announced,
                              bool with_body) {
  std::string out = header(
      Record::chunk, static_cast<std::uint32_t>(CHUNK_FIELDS_BYTES + (with_body ? length : 0)));
  append_u64(out, length);
  append_u64(out, announced ? *announced + 1 : 0);
  return out;
}

inline std::string duration_text(std::chrono::milliseconds duration) {
  if (duration.count() % 1000 == 0) {
    const auto seconds = duration.count() / 1000;
    return std::to_string(seconds) + (seconds == 1 ? " second" : " seconds");
  }
  return std::to_string(duration.count()) + " ms";
}

// Said by libcurl's side when its clock runs out, and by the parent's when
// the helper outlives the deadline.
inline std::string deadline_sentence(std::chrono::milliseconds deadline, std::uint64_t received) {
  return "the transfer did not finish within " + duration_text(deadline) + " (" +
         std::to_string(received) + " bytes received)";
}

}  // namespace shell::transport_protocol
