// The endpoint is read in two layers. Our front end does what the WHATWG
// URL rules add to RFC 3986 for a special scheme such as wss: trimming and
// dropping tabs and line breaks, the scheme's case, any run of slashes or
// backslashes after "wss:", the last "@" ending the user info, the IPv4
// shorthand forms ("127.1", "0x7f.1"), percent-encoding of the path and
// query and the removal of dot segments. Boost.URL parses IPv6 literals.
// Host and port are split here too: Boost.URL 1.81's authority parser
// refuses names that start like an IPv4 address ("1.2.3.4.", "1.2.3.4x"),
// which browsers accept.
#include "signaling_client/endpoint.h"

#include <boost/url/ipv6_address.hpp>

#include <array>
#include <optional>
#include <vector>

namespace corvane {
namespace {

constexpr std::uint16_t kDefaultWssPort = 443;

std::unexpected<SignalingError> invalid() {
  return std::unexpected(SignalingError::of(SignalingErrorKind::kInvalidEndpoint));
}

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool is_ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

void percent_encode_byte(std::string& out, unsigned char b) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  out += '%';
  out += kHex[b >> 4];
  out += kHex[b & 0x0F];
}

// The C0-control set plus the extra characters of the path or the special
// query percent-encode set.
bool needs_encoding(unsigned char b, std::string_view extra) {
  return b < 0x20 || b > 0x7E || extra.find(static_cast<char>(b)) != std::string_view::npos;
}

constexpr std::string_view kPathSet = " \"#<>?`{}";
constexpr std::string_view kSpecialQuerySet = " \"#<>'";

bool equals_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  }
  return true;
}

bool is_single_dot(std::string_view s) { return s == "." || equals_ignoring_case(s, "%2e"); }

bool is_double_dot(std::string_view s) {
  return s == ".." || equals_ignoring_case(s, ".%2e") || equals_ignoring_case(s, "%2e.") ||
         equals_ignoring_case(s, "%2e%2e");
}

// The path of a special URL: "\" separates like "/", dot segments are
// resolved, and the result always starts with "/".
std::string serialize_path(std::string_view input) {
  if (!input.empty() && (input.front() == '/' || input.front() == '\\')) input.remove_prefix(1);
  std::vector<std::string> segments;
  std::string buffer;
  for (std::size_t i = 0;; ++i) {
    const bool at_end = i == input.size();
    if (at_end || input[i] == '/' || input[i] == '\\') {
      if (is_double_dot(buffer)) {
        if (!segments.empty()) segments.pop_back();
        if (at_end) segments.emplace_back();
      } else if (is_single_dot(buffer)) {
        if (at_end) segments.emplace_back();
      } else {
        segments.push_back(buffer);
      }
      buffer.clear();
      if (at_end) break;
      continue;
    }
    const auto b = static_cast<unsigned char>(input[i]);
    if (needs_encoding(b, kPathSet)) {
      percent_encode_byte(buffer, b);
    } else {
      buffer += input[i];
    }
  }
  std::string out;
  for (const auto& segment : segments) {
    out += '/';
    out += segment;
  }
  return out;
}

std::string serialize_query(std::string_view input) {
  std::string out;
  for (char c : input) {
    const auto b = static_cast<unsigned char>(c);
    if (needs_encoding(b, kSpecialQuerySet)) {
      percent_encode_byte(out, b);
    } else {
      out += c;
    }
  }
  return out;
}

// One part of a WHATWG IPv4 address: decimal, octal with a leading "0", or
// hexadecimal with "0x". Values above 2^32 are failures either way.
std::optional<std::uint64_t> ipv4_number(std::string_view s) {
  if (s.empty()) return std::nullopt;
  unsigned radix = 10;
  if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    s.remove_prefix(2);
    radix = 16;
  } else if (s.size() >= 2 && s[0] == '0') {
    s.remove_prefix(1);
    radix = 8;
  }
  std::uint64_t value = 0;
  for (char c : s) {
    unsigned digit;
    if (is_ascii_digit(c)) {
      digit = static_cast<unsigned>(c - '0');
    } else if (radix == 16 && ascii_lower(c) >= 'a' && ascii_lower(c) <= 'f') {
      digit = static_cast<unsigned>(ascii_lower(c) - 'a' + 10);
    } else {
      return std::nullopt;
    }
    if (digit >= radix) return std::nullopt;
    value = value * radix + digit;
    if (value > (std::uint64_t{1} << 33)) value = std::uint64_t{1} << 33;  // stays a failure
  }
  return value;
}

std::vector<std::string_view> split_dots(std::string_view s) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    const std::size_t dot = s.find('.', start);
    if (dot == std::string_view::npos) {
      parts.push_back(s.substr(start));
      return parts;
    }
    parts.push_back(s.substr(start, dot - start));
    start = dot + 1;
  }
}

bool ends_in_a_number(std::string_view domain) {
  auto parts = split_dots(domain);
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  const std::string_view last = parts.back();
  if (!last.empty()) {
    bool digits = true;
    for (char c : last) digits = digits && is_ascii_digit(c);
    if (digits) return true;
  }
  return ipv4_number(last).has_value();
}

std::optional<std::string> parse_ipv4(std::string_view domain) {
  auto parts = split_dots(domain);
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return std::nullopt;
  std::vector<std::uint64_t> numbers;
  for (auto part : parts) {
    auto n = ipv4_number(part);
    if (!n) return std::nullopt;
    numbers.push_back(*n);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
    if (numbers[i] > 255) return std::nullopt;
  }
  const std::uint64_t limit = std::uint64_t{1} << (8 * (5 - numbers.size()));
  if (numbers.back() >= limit) return std::nullopt;
  std::uint64_t address = numbers.back();
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
  std::string out;
  for (int shift = 24; shift >= 0; shift -= 8) {
    if (!out.empty()) out += '.';
    out += std::to_string((address >> shift) & 0xFF);
  }
  return out;
}

// IPv6 as WHATWG writes it: lower-case hex pieces, the first longest run
// of two or more zero pieces as "::", never a dotted IPv4 tail.
std::string serialize_ipv6(const std::array<unsigned char, 16>& bytes) {
  std::array<unsigned, 8> pieces{};
  for (int i = 0; i < 8; ++i) pieces[i] = unsigned{bytes[2 * i]} << 8 | bytes[2 * i + 1];
  int best_start = -1, best_length = 1;
  for (int i = 0; i < 8;) {
    if (pieces[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && pieces[j] == 0) ++j;
    if (j - i > best_length) {
      best_start = i;
      best_length = j - i;
    }
    i = j;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "[";
  for (int i = 0; i < 8; ++i) {
    if (i == best_start) {
      out += i == 0 ? "::" : ":";
      i += best_length - 1;
      continue;
    }
    std::string piece;
    unsigned v = pieces[i];
    do {
      piece.insert(piece.begin(), kHex[v & 0xF]);
      v >>= 4;
    } while (v != 0);
    out += piece;
    if (i != 7) out += ':';
  }
  out += ']';
  return out;
}

int hex_value(char c) {
  if (is_ascii_digit(c)) return c - '0';
  const char l = ascii_lower(c);
  if (l >= 'a' && l <= 'f') return l - 'a' + 10;
  return -1;
}

// A "%" not followed by two hex digits stays as it is (and is then refused
// as a forbidden host character).
std::string percent_decode(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 &&
        hex_value(text[i + 2]) >= 0) {
      out += static_cast<char>(hex_value(text[i + 1]) << 4 | hex_value(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

bool is_forbidden_domain_byte(unsigned char b) {
  static constexpr std::string_view kForbidden = " #%/:<>?@[\\]^|";
  return b <= 0x1F || b == 0x7F || kForbidden.find(static_cast<char>(b)) != std::string_view::npos;
}

}  // namespace

std::string SignalingEndpoint::address() const {
  if (host_kind == HostKind::kIpv6) return host.substr(1, host.size() - 2);
  return host;
}

std::string SignalingEndpoint::host_header() const {
  return default_port ? host : host + ":" + std::to_string(port);
}

std::expected<SignalingEndpoint, SignalingError> parse_signaling_endpoint(std::string_view text) {
  // Leading and trailing C0 controls and spaces go; tabs and line breaks
  // go wherever they are.
  while (!text.empty() && static_cast<unsigned char>(text.front()) <= 0x20) text.remove_prefix(1);
  while (!text.empty() && static_cast<unsigned char>(text.back()) <= 0x20) text.remove_suffix(1);
  std::string input;
  input.reserve(text.size());
  for (char c : text) {
    if (c != '\t' && c != '\n' && c != '\r') input += c;
  }

  const std::size_t colon = input.find(':');
  if (colon == std::string::npos || colon == 0 || !is_ascii_alpha(input[0])) return invalid();
  std::string scheme;
  for (char c : std::string_view(input).substr(0, colon)) scheme += ascii_lower(c);
  if (scheme != "wss") return invalid();

  std::string_view rest = std::string_view(input).substr(colon + 1);
  // No fragment, not even an empty one; a "#" before the host leaves no host.
  if (rest.find('#') != std::string_view::npos) return invalid();
  while (!rest.empty() && (rest.front() == '/' || rest.front() == '\\')) rest.remove_prefix(1);

  const std::size_t authority_end = rest.find_first_of("/\\?");
  const std::string_view authority = rest.substr(0, authority_end);
  const std::string_view after =
      authority_end == std::string_view::npos ? std::string_view() : rest.substr(authority_end);

  std::string_view host_port = authority;
  if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
    const std::string_view user_info = authority.substr(0, at);
    // Only an empty user name and an empty password are acceptable.
    if (!user_info.empty() && user_info != ":") return invalid();
    host_port = authority.substr(at + 1);
  }
  if (host_port.empty()) return invalid();

  // The port starts at the first ":" outside brackets.
  std::string_view host = host_port;
  std::optional<std::string_view> port;
  bool in_brackets = false;
  for (std::size_t i = 0; i < host_port.size(); ++i) {
    if (host_port[i] == '[') in_brackets = true;
    if (host_port[i] == ']') in_brackets = false;
    if (host_port[i] == ':' && !in_brackets) {
      host = host_port.substr(0, i);
      port = host_port.substr(i + 1);
      break;
    }
  }
  if (host.empty()) return invalid();

  SignalingEndpoint endpoint;
  if (host.front() == '[') {
    if (host.back() != ']') return invalid();
    auto address = boost::urls::parse_ipv6_address(host.substr(1, host.size() - 2));
    if (!address) return invalid();
    endpoint.host_kind = SignalingEndpoint::HostKind::kIpv6;
    endpoint.host = serialize_ipv6(address->to_bytes());
  } else {
    std::string domain;
    for (char c : percent_decode(host)) {
      const auto b = static_cast<unsigned char>(c);
      if (b >= 0x80 || is_forbidden_domain_byte(b)) return invalid();
      domain += ascii_lower(c);
    }
    if (ends_in_a_number(domain)) {
      auto ipv4 = parse_ipv4(domain);
      if (!ipv4) return invalid();
      endpoint.host_kind = SignalingEndpoint::HostKind::kIpv4;
      endpoint.host = std::move(*ipv4);
    } else {
      endpoint.host = std::move(domain);
    }
  }

  if (port && !port->empty()) {
    std::uint32_t value = 0;
    for (char c : *port) {
      if (!is_ascii_digit(c)) return invalid();
      value = value * 10 + static_cast<std::uint32_t>(c - '0');
      if (value > 65535) return invalid();
    }
    endpoint.port = static_cast<std::uint16_t>(value);
    endpoint.default_port = value == kDefaultWssPort;
  }

  const std::size_t question = after.find('?');
  endpoint.target = serialize_path(after.substr(0, question));
  if (question != std::string_view::npos) {
    endpoint.target += '?';
    endpoint.target += serialize_query(after.substr(question + 1));
  }
  return endpoint;
}

}  // namespace corvane
