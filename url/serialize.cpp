// Serialisation, the URL API accessors and origins.
#include "url/url.hpp"

namespace url {
namespace {

void append_path(std::string& out, const Url& u) {
  // An opaque path goes out unchanged, while a segment list gets a '/' before each segment, so {}
  // gives "" and {""} gives "/".
  if (u.has_opaque_path) {
    out += u.opaque_path;
    return;
  }
  for (const auto& segment : u.path) {
    out.push_back('/');
    out += segment;
  }
}

void append_port(std::string& out, std::uint16_t port) {
  // A port has at most five digits, and they are written least significant first and then emitted
  // in reverse, with do-while so that port 0 still prints "0".
  char digits[6];
  int n = 0;
  do {
    digits[n++] = static_cast<char>('0' + port % 10);
    port /= 10;
  } while (port);
  while (n) out.push_back(digits[--n]);
}

}  // namespace

std::string Url::href() const {
  std::string out;
  // The capacity is only an estimate, and an undercount merely costs a reallocation.
  std::size_t size = scheme.size() + 4 + username.size() + password.size() +
                     (host ? host->size() + 6 : 0) + opaque_path.size() +
                     (query ? query->size() + 1 : 0) + (fragment ? fragment->size() + 1 : 0);
  for (const auto& segment : path) size += segment.size() + 1;
  out.reserve(size);

  out += scheme;
  out.push_back(':');
  if (host) {
    out += "//";
    // The '@' is written only when either credential is non-empty, and the ':' only when the
    // password is non-empty.
    if (!username.empty() || !password.empty()) {
      out += username;
      if (!password.empty()) {
        out.push_back(':');
        out += password;
      }
      out.push_back('@');
    }
    out += *host;
    if (port) {
      out.push_back(':');
      append_port(out, *port);
    }
  } else if (!has_opaque_path && path.size() > 1 && path[0].empty()) {
    // Keeps "//" at the start of the path from reading as an authority.
    out += "/.";
  }
  append_path(out, *this);
  if (query) {
    out.push_back('?');
    out += *query;
  }
  if (fragment) {
    out.push_back('#');
    out += *fragment;
  }
  return out;
}

std::string Url::protocol() const { return scheme + ":"; }

std::string Url::host_port() const {
  if (!host) return {};
  std::string out = *host;
  if (port) {
    out.push_back(':');
    append_port(out, *port);
  }
  return out;
}

std::string Url::hostname() const { return host.value_or(std::string()); }

std::string Url::port_text() const {
  std::string out;
  if (port) append_port(out, *port);
  return out;
}

std::string Url::pathname() const {
  std::string out;
  append_path(out, *this);
  return out;
}

std::string Url::search() const {
  // An empty query and an absent query both give "", so "?" alone cannot be told apart.
  if (!query || query->empty()) return {};
  return "?" + *query;
}

std::string Url::hash() const {
  if (!fragment || fragment->empty()) return {};
  return "#" + *fragment;
}

Origin origin(const Url& u) {
  if (u.scheme == "blob") {
    // A blob URL takes the origin of the URL parsed from its path, but only for http or https, and
    // anything else gives the default opaque origin.
    auto inner = parse(u.pathname());
    if (inner && (inner->scheme == "http" || inner->scheme == "https")) return origin(*inner);
    return {};
  }
  if (u.scheme == "http" || u.scheme == "https" || u.scheme == "ws" || u.scheme == "wss" ||
      u.scheme == "ftp") {
    // The port is copied as stored, so the scheme's default port stays absent in the tuple.
    return Origin{false, u.scheme, u.host.value_or(std::string()), u.port};
  }
  return {};
}

std::string Origin::serialize() const {
  if (opaque) return "null";
  std::string out;
  // The extra 9 bytes hold "://" plus ':' and up to five port digits.
  out.reserve(scheme.size() + host.size() + 9);
  out += scheme;
  out += "://";
  out += host;
  if (port) {
    out.push_back(':');
    append_port(out, *port);
  }
  return out;
}

bool same_origin(const Origin& a, const Origin& b) {
  // An opaque origin is unequal even to a copy of itself.
  if (a.opaque || b.opaque) return false;
  return a.scheme == b.scheme && a.host == b.host && a.port == b.port;
}

}  // namespace url
