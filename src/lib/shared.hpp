// Small helpers that every part of the program shares.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "shell/core/app_handle.hpp"

namespace korvo {

inline constexpr std::string_view PRODUCT_NAME = "Korvo Staging";

// `KORVO_DESKTOP_URL` trimmed of white space and trailing "/", or the
// built-in web-app origin. Read on every call.
std::string desktop_base_url();

// Shows, un-minimises and focuses window "main"; every failure ignored.
// Off the main thread it posts the requests and returns at once.
void show_main_window(const shell::AppHandle& app);

// Two lower-case hexadecimal digits per byte.
std::string hex_encode(std::span<const std::uint8_t> bytes);

// Bytes from the operating system's random source.
std::expected<std::vector<std::uint8_t>, std::string> random_bytes(std::size_t count);

// "<description> (os error <code>)".
std::string os_error_text(int code);

// Compact JSON: keys in byte order, no whitespace, minimal escapes.
std::string compact_json(const nlohmann::json& value);

// Parses one whole JSON document (bounded nesting); the error reads
// "<message> at line L column C".
std::expected<nlohmann::json, std::string> parse_json(std::string_view text);

}  // namespace korvo
