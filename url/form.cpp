// application/x-www-form-urlencoded parsing and serialisation.
#include "url/internal.hpp"
#include "url/url.hpp"

namespace url {
namespace {

using namespace detail;

// Decodes one name or value. '+' becomes a space, and '%' followed by two hex digits becomes that
// byte, so "%2B" gives '+'. A '%' without two hex digits after it is kept as it is. Invalid UTF-8
// in the result is replaced, not rejected.
std::string decode_form_part(std::string_view text) {
  std::string bytes;
  bytes.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '+') {
      bytes.push_back(' ');
    } else if (c == '%' && i + 2 < text.size() && is_ascii_hex(text[i + 1]) &&
               is_ascii_hex(text[i + 2])) {
      bytes.push_back(static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2])));
      i += 2;
    } else {
      bytes.push_back(c);
    }
  }
  return utf8_is_valid(bytes) ? bytes : utf8_sanitize(bytes);
}

}  // namespace

// Splits on '&', skips empty sequences, and splits each sequence on its first '=' only. A sequence
// without '=' gets an empty value, and "k=v=w" gives ("k", "v=w").
FormPairs parse_form(std::string_view query) {
  FormPairs pairs;
  while (!query.empty()) {
    std::size_t amp = query.find('&');
    std::string_view sequence = query.substr(0, amp);
    // Drops the sequence and its '&', or everything when no '&' is left, so the loop ends.
    query.remove_prefix(amp == std::string_view::npos ? query.size() : amp + 1);
    if (sequence.empty()) continue;
    std::size_t eq = sequence.find('=');
    std::string_view name = sequence.substr(0, eq);
    std::string_view value =
        eq == std::string_view::npos ? std::string_view{} : sequence.substr(eq + 1);
    pairs.emplace_back(decode_form_part(name), decode_form_part(value));
  }
  return pairs;
}

// Spaces become '+' here before append_encoded sees them. Every other byte is escaped or kept
// according to kForm.
std::string form_encode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == ' ') {
      out.push_back('+');
    } else {
      append_encoded(out, static_cast<unsigned char>(c), kForm);
    }
  }
  return out;
}

void append_query_pairs(Url& u, const FormPairs& pairs) {
  if (pairs.empty()) return;
  // Creates an empty query when there is none, so the pairs are appended either way.
  std::string& query = u.query ? *u.query : u.query.emplace();
  // No '&' goes before the first pair when the query is empty. "p?" becomes "p?next=%2Fw1", while
  // a query of "x=1" becomes "x=1&next=%2Fw1".
  bool first = query.empty();
  for (const auto& [name, value] : pairs) {
    if (!first) query.push_back('&');
    first = false;
    query += form_encode(name);
    query.push_back('=');
    query += form_encode(value);
  }
}

}  // namespace url
