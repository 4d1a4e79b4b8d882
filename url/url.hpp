// WHATWG URL parsing and serialisation, origins, and
// application/x-www-form-urlencoded.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace url {

// A parsed URL in the record form of the URL Standard.
struct Url {
  // User-provided so that value-initialising a record does not zero it first.
  Url() {}

  std::string scheme;  // lower case, without ':'
  std::string username;
  std::string password;
  std::optional<std::string> host;    // serialised: domain, IPv4, [IPv6] or opaque
  std::optional<std::uint16_t> port;  // absent when it is the scheme's default
  bool has_opaque_path = false;
  std::string opaque_path;        // when has_opaque_path
  std::vector<std::string> path;  // segments otherwise
  std::optional<std::string> query;
  std::optional<std::string> fragment;

  bool is_special() const;

  // The serialisation (href) and the accessors of the URL API.
  std::string href() const;
  std::string protocol() const;   // "https:"
  std::string host_port() const;  // the API's "host"
  std::string hostname() const;
  std::string port_text() const;
  std::string pathname() const;
  std::string search() const;
  std::string hash() const;
};

// Parses `input` against an optional base. The error is one of the fixed
// texts: "empty host", "invalid international domain name",
// "invalid port number", "invalid IPv4 address", "invalid IPv6 address",
// "invalid domain character", "relative URL without a base",
// "relative URL with a cannot-be-a-base base".
std::expected<Url, std::string> parse(std::string_view input, const Url* base = nullptr);

// The scheme's default port, if it has one.
std::optional<std::uint16_t> default_port(std::string_view scheme);

struct Origin {
  bool opaque = true;
  std::string scheme;
  std::string host;
  std::optional<std::uint16_t> port;  // absent when it is the scheme's default

  // ASCII serialisation: "scheme://host[:port]" or "null".
  std::string serialize() const;
};

Origin origin(const Url& u);

// Tuple origins with equal scheme, host and port; an opaque origin equals nothing.
bool same_origin(const Origin& a, const Origin& b);

using FormPairs = std::vector<std::pair<std::string, std::string>>;

// application/x-www-form-urlencoded parsing: '+' is a space, percent escapes
// decoded, invalid UTF-8 replaced by U+FFFD.
FormPairs parse_form(std::string_view query);

// Serialises one name or value: ASCII alphanumerics and "*-._" unchanged, a
// space as '+', every other byte as '%' and two upper-case hex digits.
std::string form_encode(std::string_view text);

// Appends pairs to the URL's query: after an existing non-empty query with
// '&', else after '?'.
void append_query_pairs(Url& u, const FormPairs& pairs);

}  // namespace url
