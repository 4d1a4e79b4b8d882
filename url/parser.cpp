// The basic URL parser: a state machine over the input's bytes. Every state
// decision is made on ASCII characters, so bytes of multi-byte UTF-8 sequences
// only ever get percent-encoded or handed to host parsing unchanged.
#include <array>
#include <charconv>

#include "url/internal.hpp"
#include "url/url.hpp"

namespace url {
namespace {

using namespace detail;

// Each turn of the loop in run() hands the byte at p, or kEof, to the current state. A state can
// take a whole run of bytes by moving p forward, or hand the same byte to the next state by
// stepping p back one before the loop's ++p.
enum class State {
  SchemeStart,
  NoScheme,
  SpecialRelativeOrAuthority,
  PathOrAuthority,
  Relative,
  RelativeSlash,
  SpecialAuthorityIgnoreSlashes,
  Authority,
  Host,
  Port,
  File,
  FileSlash,
  FileHost,
  PathStart,
  Path,
  OpaquePath,
  Query,
  Fragment,
};

// at() returns this outside [0, size). Real bytes come back as 0..255, so -1 never matches one.
constexpr int kEof = -1;

// The comparison is exact, so the scheme must already be lowercase. SchemeStart lowercases it, and
// parse_plain admits only lowercase scheme bytes.
bool is_special_scheme(std::string_view s) {
  return s == "http" || s == "https" || s == "ws" || s == "wss" || s == "ftp" || s == "file";
}

bool is_any_of(char c, std::string_view set) { return set.find(c) != std::string_view::npos; }

// Bytes that end an authority, host, port or path segment: '/', '?' and '#',
// and for special schemes also '\\'; the authority's own delimiters besides.
constexpr auto kSegmentEnd = [] {
  // Bit 1 ends a segment for every scheme and bit 2 ends one for special schemes. So '/', '?' and
  // '#' (3) stop both masks, while '\' (2) stops only the special one. '@', ':' and '[' (4) match
  // neither mask and are acted on only by the Authority scan.
  std::array<std::uint8_t, 256> t{};
  t['/'] = t['?'] = t['#'] = 3;
  t['\\'] = 2;
  t['@'] = t[':'] = t['['] = 4;
  return t;
}();
constexpr std::uint8_t kEndsAny = 1, kEndsSpecial = 2;

// kEof is rejected before the cast, so the end of input always stops a scheme scan.
bool is_scheme_char(int c) {
  return c != kEof && (is_ascii_alpha(static_cast<char>(c)) ||
                       is_ascii_digit(static_cast<char>(c)) || c == '+' || c == '-' || c == '.');
}

// Runs one parse. in_ is the cleaned input, base_ may be null, and u_ is filled in place. special_
// and file_ mirror u_.scheme and change only through set_scheme.
class Parser {
 public:
  // It holds only a view, a pointer and a reference, so the input, the base and the output record
  // must outlive run().
  Parser(std::string_view input, const Url* base, Url& out) : in_(input), base_(base), u_(out) {}

  std::expected<void, std::string> run();

 private:
  // Negative indices are allowed because states step p back to -1 to read index 0 again.
  int at(std::ptrdiff_t i) const {
    return i >= 0 && i < size() ? static_cast<unsigned char>(in_[i]) : kEof;
  }
  std::ptrdiff_t size() const { return static_cast<std::ptrdiff_t>(in_.size()); }
  // At or past the end this gives an empty view.
  std::string_view rest_from(std::ptrdiff_t i) const {
    return i < size() ? in_.substr(static_cast<std::size_t>(i)) : std::string_view{};
  }
  bool special() const { return special_; }
  // The first index from `p` on that ends a segment, or the size.
  std::ptrdiff_t segment_end(std::ptrdiff_t p) const {
    // For "a\b/c" scanned from 0, the result is 1 under a special scheme and 3 otherwise.
    const std::uint8_t mask = special_ ? kEndsSpecial : kEndsAny;
    const char* s = in_.data();
    const std::ptrdiff_t n = size();
    while (p < n && (kSegmentEnd[static_cast<unsigned char>(s[p])] & mask) == 0) ++p;
    return p;
  }
  // Every scheme change must go through here. segment_end, ends_segment and the Authority scan
  // read special_, and Path reads file_.
  void set_scheme(std::string scheme) {
    u_.scheme = std::move(scheme);
    special_ = is_special_scheme(u_.scheme);
    file_ = u_.scheme == "file";
  }
  // The end of an authority, host, port or path segment.
  bool ends_segment(int c) const {
    // This is the same set the table's masks select, plus kEof. It is used where one byte decides
    // instead of a scan.
    return c == kEof || c == '/' || c == '?' || c == '#' || (special_ && c == '\\');
  }
  // Parses the host in [start, end), where a ':' or the authority's end
  // follows, and moves on to the port or the path.
  std::expected<void, std::string> take_host(std::ptrdiff_t start, std::ptrdiff_t end, State& state,
                                             std::ptrdiff_t& p) {
    std::string_view text = in_.substr(start, end - start);
    // The byte at end is either ':' or a segment end, so a ':' there alone means a port follows.
    const bool port_follows = at(end) == ':';
    // An empty host is refused before a port or in any special URL. In a non-special URL with no
    // port, the empty text goes on to parse_host.
    if (text.empty() && (port_follows || special()))
      return std::unexpected(std::string(kEmptyHost));
    auto host = parse_host(text, !special());
    if (!host) return std::unexpected(std::move(host.error()));
    u_.host = std::move(*host);
    state = port_follows ? State::Port : State::PathStart;
    p = port_follows ? end : end - 1;
    return {};
  }
  // This requires a non-null base_. It is called only from Relative and RelativeSlash, which are
  // reached only with a base.
  void copy_authority_from_base() {
    u_.username = base_->username;
    u_.password = base_->password;
    u_.host = base_->host;
    u_.port = base_->port;
  }

  std::string_view in_;
  const Url* base_;
  Url& u_;
  bool special_ = false;
  bool file_ = false;
};

std::expected<void, std::string> Parser::run() {
  auto fail = [](std::string_view why) { return std::unexpected(std::string(why)); };
  State state = State::SchemeStart;
  // Holds the current path segment, already encoded. FileHost may preload it with a drive letter.
  std::string buffer;

  // After each state, a p at or past the size ends the loop. So the kEof turn happens only when a
  // state leaves p at size - 1 or below. Path, Query and Fragment can consume to the end and
  // finish without one.
  for (std::ptrdiff_t p = 0;; ++p) {
    const int c = at(p);
    switch (state) {
      case State::SchemeStart: {
        // This state is entered only with p == 0. A start that is not a letter is handed as byte 0
        // to NoScheme.
        if (c == kEof || !is_ascii_alpha(static_cast<char>(c))) {
          state = State::NoScheme;
          --p;
          break;
        }
        std::ptrdiff_t q = p + 1;
        while (is_scheme_char(at(q))) ++q;
        if (at(q) != ':') {
          state = State::NoScheme;
          // Letters without a following ':' are no scheme, so the whole input is read again from
          // index 0 as a relative reference.
          p = -1;
          break;
        }
        std::string scheme(static_cast<std::size_t>(q - p), '\0');
        for (std::ptrdiff_t i = p; i < q; ++i) scheme[i - p] = ascii_lower(in_[i]);
        set_scheme(std::move(scheme));
        // p sits on the ':', so the next state starts just after it.
        p = q;
        if (file_) {
          state = State::File;
        } else if (special() && base_ && base_->scheme == u_.scheme) {
          state = State::SpecialRelativeOrAuthority;
        } else if (special()) {
          // What the special authority slashes states do: skip every '/' and '\\'.
          while (at(p + 1) == '/' || at(p + 1) == '\\') ++p;
          state = State::Authority;
        } else if (at(p + 1) == '/') {
          state = State::PathOrAuthority;
          ++p;
        } else {
          // Anything else, such as "mailto:a", becomes an opaque path built byte by byte.
          u_.has_opaque_path = true;
          state = State::OpaquePath;
        }
        break;
      }

      case State::NoScheme:
        if (!base_) return fail(kNoBase);
        // A base with an opaque path admits only a fragment-only reference. That reference keeps
        // the base's scheme, path and query, and the loop's ++p skips the '#'.
        if (base_->has_opaque_path && c != '#') return fail(kOpaqueBase);
        if (base_->has_opaque_path) {
          set_scheme(base_->scheme);
          u_.has_opaque_path = true;
          u_.opaque_path = base_->opaque_path;
          u_.query = base_->query;
          u_.fragment.emplace();
          state = State::Fragment;
        } else {
          // Otherwise the same byte is handed to Relative, or to File when the base is a file URL.
          state = base_->scheme != "file" ? State::Relative : State::File;
          --p;
        }
        break;

      case State::SpecialRelativeOrAuthority:
        // Both slashes are consumed: ++p moves onto the second, and the loop moves past it.
        if (c == '/' && at(p + 1) == '/') {
          state = State::SpecialAuthorityIgnoreSlashes;
          ++p;
        } else {
          state = State::Relative;
          --p;
        }
        break;

      case State::PathOrAuthority:
        // c is the byte after the first '/'. A second '/' opens the authority; anything else
        // starts the path, whose leading slash is already consumed.
        if (c == '/') {
          state = State::Authority;
        } else {
          state = State::Path;
          --p;
        }
        break;

      case State::Relative:
        set_scheme(base_->scheme);
        if (c == '/' || (special() && c == '\\')) {
          state = State::RelativeSlash;
        } else {
          // Anything but a slash inherits the base's authority, path and query. '?' then replaces
          // the query with an empty one and '#' keeps it. Any other byte drops the query and the
          // base's last segment before the path is parsed. At kEof nothing more changes, so an
          // empty input yields the base without its fragment.
          copy_authority_from_base();
          u_.path = base_->path;
          u_.query = base_->query;
          if (c == '?') {
            u_.query.emplace();
            state = State::Query;
          } else if (c == '#') {
            u_.fragment.emplace();
            state = State::Fragment;
          } else if (c != kEof) {
            u_.query.reset();
            shorten_path(u_);
            state = State::Path;
            --p;
          }
        }
        break;

      case State::RelativeSlash:
        if (special() && (c == '/' || c == '\\')) {
          state = State::SpecialAuthorityIgnoreSlashes;
        } else if (c == '/') {
          state = State::Authority;
        } else {
          // A single leading slash, already consumed by Relative, keeps the base's authority but
          // starts the path afresh.
          copy_authority_from_base();
          state = State::Path;
          --p;
        }
        break;

      case State::SpecialAuthorityIgnoreSlashes:
        // One slash or backslash is skipped per turn. The first other byte is handed to Authority.
        if (c != '/' && c != '\\') {
          state = State::Authority;
          --p;
        }
        break;

      case State::Authority: {
        // Everything up to the last '@' is userinfo; earlier '@'s and every
        // ':' after the first are encoded into it. One pass finds the last
        // '@' and, after it, the first ':' and whether a '[' comes.
        const std::uint8_t mask = special_ ? kEndsSpecial : kEndsAny;
        const char* s = in_.data();
        const std::ptrdiff_t n = size();
        std::ptrdiff_t end = p, at_sign = -1, colon = -1;
        bool bracket = false;
        for (; end < n; ++end) {
          const std::uint8_t k = kSegmentEnd[static_cast<unsigned char>(s[end])];
          if (k == 0) continue;
          if (k & mask) break;
          // Each '@' resets colon and bracket, so both describe only the text after the last '@'.
          // For "a@b:c@h:80", userinfo is "a@b:c" and colon is the ':' before 80.
          if (s[end] == '@') {
            at_sign = end;
            colon = -1;
            bracket = false;
          } else if (s[end] == ':') {
            if (colon < 0) colon = end;
          } else if (s[end] == '[') {
            bracket = true;
          }
        }
        if (at_sign >= 0) {
          std::string_view userinfo = in_.substr(p, at_sign - p);
          // The first ':' splits username from password. Later colons and the earlier '@'s stay in
          // the values and are percent-encoded, since both are in the userinfo set.
          std::size_t c = userinfo.find(':');
          append_encoded(u_.username, userinfo.substr(0, c), kUserinfo);
          if (c != std::string_view::npos)
            append_encoded(u_.password, userinfo.substr(c + 1), kUserinfo);
          if (at_sign + 1 == end) return fail(kEmptyHost);
          p = at_sign + 1;
        }
        // A '[' after the last '@' means a bracketed host whose colons must not split off a port,
        // so Host scans again while tracking brackets.
        if (bracket) {
          state = State::Host;
          --p;
          break;
        }
        // With no '[', the host runs to the first ':' or to the authority's end.
        auto done = take_host(p, colon >= 0 ? colon : end, state, p);
        if (!done) return done;
        break;
      }

      case State::Host: {
        bool inside_brackets = false;
        const std::ptrdiff_t limit = segment_end(p);
        std::ptrdiff_t end = p;
        for (; end < limit; ++end) {
          const char e = in_[end];
          // "[::1]:8" stops at the ':' after ']', giving host text "[::1]" and a port.
          if (e == ':' && !inside_brackets) break;
          if (e == '[') inside_brackets = true;
          if (e == ']') inside_brackets = false;
        }
        auto done = take_host(p, end, state, p);
        if (!done) return done;
        break;
      }

      case State::Port: {
        std::ptrdiff_t end = p;
        while (at(end) != kEof && is_ascii_digit(in_[end])) ++end;
        // A non-digit that does not end a segment, as in "a:8x", fails. An empty digit run, as in
        // "a:/", leaves the port unset.
        if (!ends_segment(at(end))) return fail(kInvalidPort);
        std::string_view digits = in_.substr(p, end - p);
        if (!digits.empty()) {
          while (digits.size() > 1 && digits.front() == '0') digits.remove_prefix(1);
          std::uint32_t port = 0;
          if (digits.size() > 5) return fail(kInvalidPort);
          std::from_chars(digits.data(), digits.data() + digits.size(), port);
          if (port > 65535) return fail(kInvalidPort);
          auto def = default_port(u_.scheme);
          if (def && *def == port) {
            u_.port.reset();
          } else {
            u_.port = static_cast<std::uint16_t>(port);
          }
        }
        state = State::PathStart;
        // One back, so the loop's ++p lands on the delimiter for PathStart.
        p = end - 1;
        break;
      }

      case State::File:
        set_scheme("file");
        // The host starts as an empty string, not as absent. The branches below may replace it.
        u_.host.emplace();
        if (c == '/' || c == '\\') {
          state = State::FileSlash;
        } else if (base_ && base_->scheme == "file") {
          u_.host = base_->host;
          u_.path = base_->path;
          u_.query = base_->query;
          if (c == '?') {
            u_.query.emplace();
            state = State::Query;
          } else if (c == '#') {
            u_.fragment.emplace();
            state = State::Fragment;
          } else if (c != kEof) {
            u_.query.reset();
            // This works like Relative for a file base, except for one case. Input starting with a
            // drive letter, such as "C:/x", clears the base path instead of shortening it.
            if (!starts_with_windows_drive_letter(rest_from(p))) {
              shorten_path(u_);
            } else {
              u_.path.clear();
            }
            state = State::Path;
            --p;
          }
        } else {
          state = State::Path;
          --p;
        }
        break;

      case State::FileSlash:
        if (c == '/' || c == '\\') {
          state = State::FileHost;
        } else {
          if (base_ && base_->scheme == "file") {
            u_.host = base_->host;
            if (!starts_with_windows_drive_letter(rest_from(p)) && !base_->path.empty() &&
                is_windows_drive_letter(base_->path[0], true))
              u_.path.push_back(base_->path[0]);
          }
          state = State::Path;
          --p;
        }
        break;

      case State::FileHost: {
        std::ptrdiff_t end = p;
        while (at(end) != kEof && !is_any_of(in_[end], "/\\?#")) ++end;
        std::string_view text = in_.substr(p, end - p);
        p = end - 1;
        if (is_windows_drive_letter(text)) {
          // Left in the buffer: the path state turns it into the first segment.
          buffer.assign(text);
          state = State::Path;
        } else if (text.empty()) {
          u_.host.emplace();
          state = State::PathStart;
        } else {
          auto host = parse_host(text, !special());
          if (!host) return std::unexpected(std::move(host.error()));
          // "localhost" is stored as the empty host.
          if (*host == "localhost") host->clear();
          u_.host = std::move(*host);
          state = State::PathStart;
        }
        break;
      }

      case State::PathStart:
        if (special()) {
          state = State::Path;
          if (c != '/' && c != '\\') --p;
        } else if (c == '?') {
          u_.query.emplace();
          state = State::Query;
        } else if (c == '#') {
          u_.fragment.emplace();
          state = State::Fragment;
        } else if (c != kEof) {
          // For non-special URLs only '/' is consumed, and at kEof the path stays empty.
          state = State::Path;
          if (c != '/') --p;
        }
        break;

      case State::Path: {
        // One whole segment per visit; `buffer` holds it encoded.
        const std::ptrdiff_t end = segment_end(p);
        append_encoded(buffer, in_.substr(p, end - p), kPath);
        p = end;
        const int t = at(p);
        const bool slash = t == '/' || (special() && t == '\\');
        // Only a short segment starting with '.' or '%' can be a dot segment.
        const bool maybe_dots =
            buffer.size() <= 6 && !buffer.empty() && (buffer[0] == '.' || buffer[0] == '%');
        if (maybe_dots && is_double_dot(buffer)) {
          shorten_path(u_);
          // A dot segment at the end leaves an empty final segment. "/a/.." gives one empty
          // segment, and "/a/." gives "a" plus an empty one.
          if (!slash) u_.path.emplace_back();
        } else if (maybe_dots && is_single_dot(buffer)) {
          if (!slash) u_.path.emplace_back();
        } else {
          // Only a file URL's first segment is normalised, so "C|" becomes "C:".
          if (file_ && u_.path.empty() && is_windows_drive_letter(buffer)) buffer[1] = ':';
          if (u_.path.capacity() == 0) u_.path.reserve(4);
          u_.path.push_back(std::move(buffer));
        }
        buffer.clear();
        // On a '/', the state stays Path and the loop's ++p skips it. A '?' or '#' is skipped the
        // same way after the state switch.
        if (t == '?') {
          u_.query.emplace();
          state = State::Query;
        } else if (t == '#') {
          u_.fragment.emplace();
          state = State::Fragment;
        }
        break;
      }

      case State::OpaquePath:
        if (c == '?') {
          u_.query.emplace();
          state = State::Query;
        } else if (c == '#') {
          u_.fragment.emplace();
          state = State::Fragment;
        } else if (c == ' ') {
          // A space directly before '?' or '#' becomes "%20", and any other space stays literal.
          // Every other byte is encoded only if it is in the C0 control set.
          int next = at(p + 1);
          u_.opaque_path += next == '?' || next == '#' ? "%20" : " ";
        } else if (c != kEof) {
          append_encoded(u_.opaque_path, static_cast<unsigned char>(c), kC0Control);
        }
        break;

      case State::Query: {
        // The query up to the first '#' is encoded in one call. Special schemes also encode '\''.
        std::size_t hash = in_.find('#', static_cast<std::size_t>(p));
        std::ptrdiff_t end =
            hash == std::string_view::npos ? size() : static_cast<std::ptrdiff_t>(hash);
        append_encoded(*u_.query, in_.substr(p, end - p), special() ? kSpecialQuery : kQuery);
        // On a '#', the loop steps past it into Fragment. At the size, the loop ends.
        p = end;
        if (hash != std::string_view::npos) {
          u_.fragment.emplace();
          state = State::Fragment;
        }
        break;
      }

      case State::Fragment:
        // This takes the rest, including any further '#', and p reaches the size, so the loop
        // stops.
        append_encoded(*u_.fragment, rest_from(p), kFragment);
        p = size();
        break;
    }
    if (p >= size()) break;
  }
  return {};
}

// --- The plain shape ---------------------------------------------------------

// Most addresses are "scheme://host[:port]/path[?query][#fragment]" with
// nothing to clean, encode or resolve. For those the state machine's result is
// the host parser's plus the pieces as they stand, so they are cut out in one
// pass. Anything else, or any doubt, goes the long way.
enum : std::uint8_t {
  // One bit per component, set for bytes that component can copy unchanged.
  kPlainHost = 1,
  kPlainPath = 2,
  kPlainQuery = 4,
  kPlainSpecialQuery = 8,
  kPlainFragment = 16,
  kPlainScheme = 32,
};

constexpr auto kPlain = [] {
  std::array<std::uint8_t, 256> t{};
  // Only printable ASCII gets any bit. Controls, spaces and bytes of 0x80 and up therefore always
  // go the long way, so nothing clean_input would change can pass.
  for (int c = 0x21; c < 0x7F; ++c) {
    const auto b = static_cast<unsigned char>(c);
    // Path bytes exclude both separators so that a scan stops at each segment end. '\' counts as a
    // separator in special schemes.
    if (!in_encode_set(b, kPath) && c != '\\' && c != '/') t[c] |= kPlainPath;
    if (!in_encode_set(b, kQuery)) t[c] |= kPlainQuery;
    if (!in_encode_set(b, kSpecialQuery)) t[c] |= kPlainSpecialQuery;
    if (!in_encode_set(b, kFragment)) t[c] |= kPlainFragment;
    if (is_ascii_alpha(static_cast<char>(c)) || is_ascii_digit(static_cast<char>(c)) || c == '-' ||
        c == '.' || c == '_')
      t[c] |= kPlainHost;
    if ((c >= 'a' && c <= 'z') || is_ascii_digit(static_cast<char>(c)) || c == '+' || c == '-' ||
        c == '.')
      t[c] |= kPlainScheme;
  }
  return t;
}();

// Returns the first index from i whose byte has none of kind's bits, or the size.
std::size_t scan_plain(std::string_view in, std::size_t i, std::uint8_t kind) {
  while (i < in.size() && (kPlain[static_cast<unsigned char>(in[i])] & kind)) ++i;
  return i;
}

// Fills `u` and returns true only for the plain shape; `u` is untouched otherwise.
bool parse_plain(std::string_view in, Url& u) {
  const std::size_t n = in.size();
  // The input must start with a lowercase letter, and the scheme must be followed by "://" and at
  // least one more byte.
  if (n == 0 || in[0] < 'a' || in[0] > 'z') return false;
  const std::size_t i = scan_plain(in, 1, kPlainScheme);
  if (i + 3 >= n || in[i] != ':' || in[i + 1] != '/' || in[i + 2] != '/') return false;
  const std::string_view scheme = in.substr(0, i);
  // File URLs always go the long way.
  if (scheme == "file") return false;
  const bool special = is_special_scheme(scheme);
  const std::optional<std::uint16_t> scheme_port = default_port(scheme);

  const std::size_t host_start = i + 3;
  const std::size_t host_end = scan_plain(in, host_start, kPlainHost);
  if (host_end == host_start) return false;
  std::size_t k = host_end;
  std::optional<std::uint16_t> port;
  if (k < n && in[k] == ':') {
    const std::size_t digits = ++k;
    std::uint32_t value = 0;
    while (k < n && is_ascii_digit(in[k]) && k - digits < 5) value = value * 10 + (in[k++] - '0');
    if (value > 65535) return false;
    if (k > digits && value != scheme_port) port = static_cast<std::uint16_t>(value);
  }
  if (k < n && in[k] != '/' && in[k] != '?' && in[k] != '#') return false;

  // Path segments, none of them a dot segment.
  std::array<std::size_t, 17> cuts;  // segment i is [cuts[i] + 1, cuts[i + 1])
  std::size_t segments = 0;
  cuts[0] = k;
  if (k < n && in[k] == '/') {
    while (true) {
      const std::size_t start = k + 1;
      k = scan_plain(in, start, kPlainPath);
      // Any nonempty segment starting with '.' or '%' is refused. This excludes every dot segment,
      // plain or encoded, along with some harmless ones.
      if (k > start && (in[start] == '.' || in[start] == '%')) return false;
      if (segments + 1 == cuts.size()) return false;
      cuts[++segments] = k;
      if (k == n || in[k] != '/') break;
    }
  } else if (special) {
    cuts[++segments] = k;  // a special URL's empty path is one empty segment
    --cuts[0];
  }
  std::size_t query_start = n + 1, query_end = n + 1;
  if (k < n && in[k] == '?') {
    query_start = k + 1;
    k = query_end = scan_plain(in, query_start, special ? kPlainSpecialQuery : kPlainQuery);
  }
  std::size_t fragment_start = n + 1;
  if (k < n && in[k] == '#') {
    fragment_start = k + 1;
    k = scan_plain(in, fragment_start, kPlainFragment);
  }
  // Any byte a scan rejected, such as a space in the query, leaves k short of n.
  if (k != n) return false;

  // Host parsing runs only after the rest of the shape has matched, and u is written only from
  // here on.
  auto host = parse_host(in.substr(host_start, host_end - host_start), !special);
  if (!host) return false;  // the long way gives the error
  u.scheme.assign(scheme);
  u.host = std::move(*host);
  u.port = port;
  u.path.reserve(segments);
  for (std::size_t s = 0; s < segments; ++s)
    u.path.emplace_back(in.substr(cuts[s] + 1, cuts[s + 1] - cuts[s] - 1));
  if (query_start <= n) u.query.emplace(in.substr(query_start, query_end - query_start));
  if (fragment_start <= n) u.fragment.emplace(in.substr(fragment_start));
  return true;
}

}  // namespace

// The exact comparison relies on the parsers having stored the scheme lowercase.
bool Url::is_special() const { return is_special_scheme(scheme); }

// Schemes with no default, "file" among them, give nullopt. Both Port and parse_plain compare
// ports against this.
std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

namespace {

void parse_by_states(std::string_view input, const Url* base,
                     std::expected<Url, std::string>& result) {
  std::string storage;
  // storage must live until run() returns, since cleaned may view it.
  std::string_view cleaned = clean_input(input, storage);
  auto done = Parser(cleaned, base, *result).run();
  // On failure, the partly filled record is replaced by the error.
  if (!done) result = std::unexpected(std::move(done.error()));
}

}  // namespace

namespace detail {

std::expected<Url, std::string> parse_by_state_machine(std::string_view input, const Url* base) {
  // clean_input and the state machine run on every input here, including inputs parse_plain would
  // accept.
  std::expected<Url, std::string> result(std::in_place);
  parse_by_states(input, base, result);
  return result;
}

}  // namespace detail

std::expected<Url, std::string> parse(std::string_view input, const Url* base) {
  // Parsed in place: the record is never moved.
  std::expected<Url, std::string> result(std::in_place);
  // parse_plain reads the raw input because it accepts no byte clean_input would strip or repair.
  // It takes only absolute URLs, so base matters only on the long way. When it returns false, the
  // record is still as freshly built.
  if (!parse_plain(input, *result)) parse_by_states(input, base, result);
  return result;
}

}  // namespace url
