/*
 * Parses absolute and relative addresses into a Url and writes them back as text, following the
 * browser rules for URLs. After stripping stray whitespace, parse_url reads the scheme and takes
 * one of three ways: read_relative for a reference resolved against a base, read_with_authority
 * for a special address with its own host, and a plain copy of the rest for other schemes. Each
 * host goes through parse_host, which gives a bracketed IPv6 address, a dotted IPv4 address or an
 * ASCII domain. The parts of a special address are stored already percent-encoded, so
 * serialize_url only has to join them.
 */
#include "api/url.hpp"

#include <unicode/uidna.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <vector>

#include "core/ascii.hpp"
#include "core/utf8.hpp"

namespace kovra::api {

namespace {

using core::ascii_lower;
using core::hex_digit_value;

bool is_ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

// A "%" without two hex digits after it is copied as it stands: "%41" becomes "A", but "%4G" stays
// "%4G". The resulting bytes need not be valid UTF-8, so parse_host passes them through a lossy
// decode.
std::string percent_decode(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  for (std::size_t i = 0; i < in.size(); ++i) {
    if (in[i] == '%' && i + 2 < in.size() && hex_digit_value(in[i + 1]) >= 0 && hex_digit_value(in[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex_digit_value(in[i + 1]) * 16 + hex_digit_value(in[i + 2])));
      i += 2;
    } else {
      out.push_back(in[i]);
    }
  }
  return out;
}

// One IPv4 number part: decimal, 0x hexadecimal or 0-prefixed octal. Values above 2^32 are capped
// (they fail the range checks of the caller anyway).
std::optional<std::uint64_t> parse_ipv4_number(std::string_view part) {
  if (part.empty()) return std::nullopt;
  int radix = 10;
  if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
    radix = 16;
    part.remove_prefix(2);
  } else if (part.size() >= 2 && part[0] == '0') {
    radix = 8;
    part.remove_prefix(1);
  }
  // Only a bare "0x" is empty at this point, and it counts as zero.
  if (part.empty()) return 0;
  std::uint64_t value = 0;
  for (char c : part) {
    int d = hex_digit_value(c);
    // Digits are read as hex for every radix, so this test is what refuses the 8 in "08" or a
    // letter in a decimal part.
    if (d < 0 || d >= radix) return std::nullopt;
    value = value * static_cast<std::uint64_t>(radix) + static_cast<std::uint64_t>(d);
    // Without the cap a long run of digits could wrap around 64 bits and look small again. 2^33
    // times 16 still fits, and it lies above the highest limit in parse_ipv4, 2^32, so a capped
    // value is refused there.
    if (value > (std::uint64_t{1} << 33)) value = std::uint64_t{1} << 33;
  }
  return value;
}

// The list is never empty, which the callers need for back(): "" gives one empty part, and "1.2."
// gives "1", "2" and an empty one. The parts are views into s.
std::vector<std::string_view> split_dots(std::string_view s) {
  std::vector<std::string_view> parts;
  std::size_t from = 0;
  for (;;) {
    auto dot = s.find('.', from);
    parts.push_back(s.substr(from, dot == std::string_view::npos ? std::string_view::npos : dot - from));
    if (dot == std::string_view::npos) break;
    from = dot + 1;
  }
  return parts;
}

// Decides whether a host has to be read as IPv4, ignoring one trailing dot. A last part made of
// digits counts even when it is no valid number, so "a.08" goes to parse_ipv4 and fails instead of
// passing as a domain.
bool ends_in_a_number(std::string_view host) {
  auto parts = split_dots(host);
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  auto last = parts.back();
  if (!last.empty() && std::all_of(last.begin(), last.end(), is_ascii_digit)) return true;
  return parse_ipv4_number(last).has_value();
}

std::optional<std::string> parse_ipv4(std::string_view host) {
  auto parts = split_dots(host);
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return std::nullopt;
  std::vector<std::uint64_t> numbers;
  for (auto part : parts) {
    auto n = parse_ipv4_number(part);
    if (!n) return std::nullopt;
    numbers.push_back(*n);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i)
    if (numbers[i] > 255) return std::nullopt;
  // The last number fills all the bytes the earlier ones leave open. For "1.2.3" the limit is
  // 2^16, and the address becomes 1.2.0.3.
  const std::uint64_t limit = std::uint64_t{1} << (8 * (5 - numbers.size()));
  if (numbers.back() >= limit) return std::nullopt;
  std::uint64_t address = numbers.back();
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
  std::string out;
  for (int i = 3; i >= 0; --i) {
    out += std::to_string((address >> (8 * i)) & 0xFF);
    if (i) out.push_back('.');
  }
  return out;
}

// The IPv6 parser of the URL standard, with an embedded IPv4 tail.
std::optional<std::array<std::uint16_t, 8>> parse_ipv6(std::string_view in) {
  std::array<std::uint16_t, 8> address{};
  // piece is the index of the next 16-bit group to fill.
  int piece = 0;
  // The group index at which "::" stood, or -1 while none has been seen.
  int compress = -1;
  std::size_t p = 0;
  // Reading past the end gives a zero byte, which is no digit, colon or dot, so the checks below
  // need no bounds test of their own.
  auto at = [&](std::size_t i) -> char { return i < in.size() ? in[i] : '\0'; };
  if (at(p) == ':') {
    if (at(p + 1) != ':') return std::nullopt;
    p += 2;
    ++piece;
    compress = piece;
  }
  while (p < in.size()) {
    if (piece == 8) return std::nullopt;
    // The colon after a group is consumed together with that group, so one found here completes a
    // "::". Only one "::" may occur, as two would leave the gap sizes open.
    if (at(p) == ':') {
      if (compress != -1) return std::nullopt;
      ++p;
      ++piece;
      compress = piece;
      continue;
    }
    unsigned value = 0;
    int length = 0;
    while (length < 4 && p < in.size() && hex_digit_value(at(p)) >= 0) {
      value = value * 16 + static_cast<unsigned>(hex_digit_value(at(p)));
      ++p;
      ++length;
    }
    if (at(p) == '.') {
      if (length == 0) return std::nullopt;
      // The digits just read as hex are really the first decimal number of the IPv4 tail, so go
      // back and read them again.
      p -= static_cast<std::size_t>(length);
      // The tail fills two groups, so it can start at group 6 at the latest.
      if (piece > 6) return std::nullopt;
      int numbers_seen = 0;
      while (p < in.size()) {
        int ipv4_piece = -1;
        if (numbers_seen > 0) {
          if (at(p) == '.' && numbers_seen < 4) {
            ++p;
          } else {
            return std::nullopt;
          }
        }
        if (!is_ascii_digit(at(p))) return std::nullopt;
        while (is_ascii_digit(at(p))) {
          int number = at(p) - '0';
          if (ipv4_piece == -1) {
            ipv4_piece = number;
          } else if (ipv4_piece == 0) {
            // A zero followed by another digit is refused, so "01" is no valid part here, unlike
            // in parse_ipv4.
            return std::nullopt;
          } else {
            ipv4_piece = ipv4_piece * 10 + number;
          }
          if (ipv4_piece > 255) return std::nullopt;
          ++p;
        }
        // Two numbers share one group: 192 and then 168 give 192 * 256 + 168 = 49320, which is
        // c0a8.
        address[static_cast<std::size_t>(piece)] =
            static_cast<std::uint16_t>(address[static_cast<std::size_t>(piece)] * 0x100 + ipv4_piece);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++piece;
      }
      if (numbers_seen != 4) return std::nullopt;
      break;
    } else if (at(p) == ':') {
      ++p;
      // A single colon at the end, as in "1:", is an error.
      if (p >= in.size()) return std::nullopt;
    } else if (p < in.size()) {
      // Catches any other character, including a fifth hex digit in a group.
      return std::nullopt;
    }
    address[static_cast<std::size_t>(piece)] = static_cast<std::uint16_t>(value);
    ++piece;
  }
  if (compress != -1) {
    // The groups after "::" were stored right behind it; they now move to the end, last one first,
    // and leave zeros in the gap. For "1::2", piece is 3 and compress is 2, so one swap takes the
    // 2 from group 2 to group 7.
    int swaps = piece - compress;
    piece = 7;
    while (piece != 0 && swaps > 0) {
      std::swap(address[static_cast<std::size_t>(piece)],
                address[static_cast<std::size_t>(compress + swaps - 1)]);
      --piece;
      --swaps;
    }
  } else if (piece != 8) {
    // Without a "::" all eight groups have to be written out.
    return std::nullopt;
  }
  return address;
}

std::string serialize_ipv6(const std::array<std::uint16_t, 8>& a) {
  // Starting at length 1 keeps a single zero group written as "0". The strict comparison below
  // lets the first of two equally long runs win.
  int best = -1, best_len = 1;
  for (int i = 0; i < 8;) {
    if (a[static_cast<std::size_t>(i)] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && a[static_cast<std::size_t>(j)] == 0) ++j;
    if (j - i > best_len) {
      best = i;
      best_len = j - i;
    }
    i = j;
  }
  std::string out = "[";
  bool ignore0 = false;
  for (int i = 0; i < 8; ++i) {
    if (ignore0 && a[static_cast<std::size_t>(i)] == 0) continue;
    ignore0 = false;
    if (i == best) {
      // Unless the run opens the address, the group before it has already written one colon, so a
      // second one completes the "::".
      out += (i == 0) ? "::" : ":";
      ignore0 = true;
      continue;
    }
    char buf[8];
    std::snprintf(buf, sizeof buf, "%x", a[static_cast<std::size_t>(i)]);
    out += buf;
    if (i != 7) out.push_back(':');
  }
  out.push_back(']');
  return out;
}

// Applied after percent-decoding and mapping, so a "/" written as "%2F" in a host is refused like
// a bare one. A "%" still present by then is refused too.
bool is_forbidden_domain_code_point(unsigned char c) {
  if (c <= 0x1F || c == 0x7F) return true;
  switch (c) {
    case ' ':
    case '#':
    case '/':
    case ':':
    case '<':
    case '>':
    case '?':
    case '@':
    case '[':
    case '\\':
    case ']':
    case '^':
    case '|':
    case '%':
      return true;
    default:
      return false;
  }
}

// Maps a UTF-8 domain to its ASCII form with ICU, giving nullopt on a mapping error or an empty
// result.
std::optional<std::string> domain_to_ascii(const std::string& domain) {
  UErrorCode status = U_ZERO_ERROR;
  static constexpr std::uint32_t kOptions = UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ |
                                            UIDNA_NONTRANSITIONAL_TO_ASCII | UIDNA_NONTRANSITIONAL_TO_UNICODE;
  UIDNA* idna = uidna_openUTS46(kOptions, &status);
  if (U_FAILURE(status)) return std::nullopt;
  std::string out(domain.size() * 4 + 64, '\0');
  UIDNAInfo info = UIDNA_INFO_INITIALIZER;
  int32_t n = uidna_nameToASCII_UTF8(idna, domain.data(), static_cast<int32_t>(domain.size()), out.data(),
                                     static_cast<int32_t>(out.size()), &info, &status);
  // On overflow n holds the length needed. The status has to be reset before the second call,
  // because ICU functions return at once when it already holds a failure.
  if (status == U_BUFFER_OVERFLOW_ERROR) {
    status = U_ZERO_ERROR;
    out.assign(static_cast<std::size_t>(n) + 1, '\0');
    info = UIDNA_INFO_INITIALIZER;
    n = uidna_nameToASCII_UTF8(idna, domain.data(), static_cast<int32_t>(domain.size()), out.data(),
                               static_cast<int32_t>(out.size()), &info, &status);
  }
  // Closed before the status is tested, so the handle is released on failure too.
  uidna_close(idna);
  if (U_FAILURE(status)) return std::nullopt;
  // The URL rules do not check hyphen placement or DNS lengths (CheckHyphens and VerifyDnsLength
  // are off), so those findings are not failures here.
  constexpr std::uint32_t kIgnored = UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG |
                                     UIDNA_ERROR_DOMAIN_NAME_TOO_LONG | UIDNA_ERROR_LEADING_HYPHEN |
                                     UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;
  if ((info.errors & ~kIgnored) != 0) return std::nullopt;
  out.resize(static_cast<std::size_t>(n));
  // Empty labels are ignored above, so a name that maps to nothing has to be caught here.
  if (out.empty()) return std::nullopt;
  return out;
}

// An encoded dot counts as a dot, so "%2e" cannot stand as an ordinary segment.
bool is_single_dot(std::string_view s) { return s == "." || s == "%2e" || s == "%2E"; }
bool is_double_dot(std::string_view s) {
  if (s.size() < 2) return false;
  std::string t;
  for (char c : s) t.push_back(ascii_lower(c));
  return t == ".." || t == ".%2e" || t == "%2e." || t == "%2e%2e";
}
bool is_scheme_char(char c) {
  return is_ascii_alpha(c) || is_ascii_digit(c) || c == '+' || c == '-' || c == '.';
}
bool is_slash(char c, bool special) { return c == '/' || (special && c == '\\'); }

// The schemes with a default port are the special ones, so giving another scheme a port in
// default_port also changes how its addresses are parsed.
bool is_special_scheme(std::string_view scheme) { return default_port(scheme).has_value(); }

// The percent-encode sets of the URL rules, over bytes (a byte above 0x7E is always encoded).
enum class EncodeSet { kFragment, kQuery, kPath, kUserinfo };

// A "%" is in none of the sets, so text that is already encoded is not encoded twice.
// read_relative needs this when it works on from a stored path.
bool needs_encoding(unsigned char c, EncodeSet set) {
  if (c <= 0x20 || c >= 0x7F) return true;
  const bool fragment = c == '"' || c == '<' || c == '>' || c == '`';
  switch (set) {
    case EncodeSet::kFragment:
      return fragment;
    case EncodeSet::kQuery:
      return c == '"' || c == '#' || c == '<' || c == '>' || c == '\'';
    case EncodeSet::kPath:
      return fragment || c == '#' || c == '?' || c == '{' || c == '}';
    case EncodeSet::kUserinfo:
      return fragment || c == '#' || c == '?' || c == '{' || c == '}' || c == '/' || c == ':' || c == ';' ||
             c == '=' || c == '@' || c == '[' || c == '\\' || c == ']' || c == '^' || c == '|';
  }
  return true;
}

void append_encoded(std::string& out, std::string_view text, EncodeSet set) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (char ch : text) {
    // With a signed char, a byte above 0x7F would be negative and the shift would index outside
    // kHex.
    const auto c = static_cast<unsigned char>(ch);
    if (needs_encoding(c, set)) {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0x0F]);
    } else {
      out.push_back(ch);
    }
  }
}

// The segments of a path, "." and ".." resolved, appended to `segments` (a base path's, or empty).
void resolve_path(std::vector<std::string>& segments, std::string_view input) {
  std::size_t from = 0;
  for (;;) {
    // A backslash separates segments just as a slash does.
    const std::size_t sep = input.find_first_of("/\\", from);
    const bool at_end = sep == std::string_view::npos;
    const std::string_view segment = input.substr(from, at_end ? std::string_view::npos : sep - from);
    if (is_double_dot(segment)) {
      // A ".." above the root is dropped without an error. At the end it leaves an empty segment
      // that keeps the trailing slash: "a/b/.." becomes "/a/".
      if (!segments.empty()) segments.pop_back();
      if (at_end) segments.emplace_back();
    } else if (is_single_dot(segment)) {
      if (at_end) segments.emplace_back();
    } else {
      std::string encoded;
      append_encoded(encoded, segment, EncodeSet::kPath);
      segments.push_back(std::move(encoded));
    }
    if (at_end) return;
    from = sep + 1;
  }
}

std::string join_path(const std::vector<std::string>& segments) {
  std::string out;
  for (const std::string& segment : segments) out.append("/").append(segment);
  return out.empty() ? "/" : out;
}

// Undoes join_path: "/a/b" gives "a" and "b", and "/" gives one empty segment, which joins to "/"
// again.
std::vector<std::string> split_path(std::string_view path) {
  std::vector<std::string> segments;
  if (path.starts_with('/')) path.remove_prefix(1);
  std::size_t from = 0;
  for (;;) {
    const std::size_t sep = path.find('/', from);
    segments.emplace_back(
        path.substr(from, sep == std::string_view::npos ? std::string_view::npos : sep - from));
    if (sep == std::string_view::npos) return segments;
    from = sep + 1;
  }
}

// The path (up to "?" or "#"), the query and the fragment of what follows the authority.
void read_path_query_fragment(Url& url, std::string_view rest, std::vector<std::string> segments,
                              bool path_given) {
  // The fragment is cut off first because it may hold a "?" of its own, which must not start a
  // query.
  const std::size_t hash = rest.find('#');
  if (hash != std::string_view::npos) {
    url.fragment.emplace();
    append_encoded(*url.fragment, rest.substr(hash + 1), EncodeSet::kFragment);
    rest = rest.substr(0, hash);
  }
  const std::size_t question = rest.find('?');
  if (question != std::string_view::npos) {
    // Set even when nothing follows the "?", so that an empty query differs from none and is
    // written back.
    url.query.emplace();
    append_encoded(*url.query, rest.substr(question + 1), EncodeSet::kQuery);
    rest = rest.substr(0, question);
  }
  if (path_given) {
    // One leading separator is dropped, as it would otherwise produce an empty first segment.
    if (!rest.empty() && (rest.front() == '/' || rest.front() == '\\')) rest.remove_prefix(1);
    resolve_path(segments, rest);
  }
  url.path = join_path(segments);
}

// userinfo "@" host ":" port, as it stands between "//" and the path.
bool read_authority(Url& url, std::string_view authority) {
  // The last "@" ends the userinfo; an earlier one belongs to it and is stored as "%40".
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
    const std::string_view userinfo = authority.substr(0, at);
    // Only the first colon separates name and password; later ones are part of the password and
    // get encoded.
    const auto colon = userinfo.find(':');
    append_encoded(url.username, userinfo.substr(0, colon), EncodeSet::kUserinfo);
    if (colon != std::string_view::npos)
      append_encoded(url.password, userinfo.substr(colon + 1), EncodeSet::kUserinfo);
    authority.remove_prefix(at + 1);
  }
  std::size_t port_at = std::string_view::npos;
  // Colons within brackets belong to an IPv6 address, so only the first one outside them starts
  // the port.
  bool in_brackets = false;
  for (std::size_t k = 0; k < authority.size(); ++k) {
    if (authority[k] == '[') in_brackets = true;
    if (authority[k] == ']') in_brackets = false;
    if (authority[k] == ':' && !in_brackets) {
      port_at = k;
      break;
    }
  }
  const std::string_view host_text = authority.substr(0, port_at);
  if (host_text.empty()) return false;
  auto host = parse_host(host_text);
  if (!host) return false;
  url.host = std::move(*host);
  if (port_at == std::string_view::npos) return true;
  const std::string_view port_text = authority.substr(port_at + 1);
  std::uint32_t port = 0;
  for (char c : port_text) {
    if (!is_ascii_digit(c)) return false;
    port = port * 10 + static_cast<std::uint32_t>(c - '0');
    // Checked after each digit, so the value never grows past 655359 and cannot overflow.
    if (port > 65535) return false;
  }
  // An empty port, as in "host:", and the scheme's own port both leave url.port unset, so these
  // forms serialize like the address without a port.
  if (!port_text.empty() && port != default_port(url.scheme)) url.port = static_cast<std::uint16_t>(port);
  return true;
}

// Everything after "scheme:" of a special address read as an authority and what follows it.
std::optional<Url> read_with_authority(Url url, std::string_view s) {
  while (!s.empty() && (s.front() == '/' || s.front() == '\\')) s.remove_prefix(1);
  // find_first_of gives npos when the authority runs to the end, and min turns that into the
  // text's length.
  const std::size_t end = std::min(s.find_first_of("/\\?#"), s.size());
  if (!read_authority(url, s.substr(0, end))) return std::nullopt;
  const std::string_view rest = s.substr(end);
  const bool path_given = !rest.empty() && (rest.front() == '/' || rest.front() == '\\');
  read_path_query_fragment(url, rest, {}, path_given);
  return url;
}

// A reference without authority, read against a special base of the same scheme.
Url read_relative(const Url& base, std::string_view s) {
  // Scheme, userinfo, host and port carry over from the base, and the branches below replace what
  // the reference supplies. The base's fragment is never kept, even for an empty reference.
  Url url = base;
  url.fragment.reset();
  if (s.empty()) return url;
  if (s.front() == '/' || s.front() == '\\') {
    url.query.reset();
    read_path_query_fragment(url, s, {}, true);
    return url;
  }
  if (s.front() == '?') {
    url.query.reset();
    read_path_query_fragment(url, s, split_path(base.path), false);
    return url;
  }
  if (s.front() == '#') {
    // The query is not reset here, so a reference such as "#top" keeps both path and query of the
    // base.
    read_path_query_fragment(url, s, split_path(base.path), false);
    return url;
  }
  url.query.reset();
  std::vector<std::string> segments = split_path(base.path);
  // The reference takes the place of the base's last segment: "c" against "/a/b" gives "/a/c".
  if (!segments.empty()) segments.pop_back();
  const std::size_t end = std::min(s.find_first_of("?#"), s.size());
  resolve_path(segments, s.substr(0, end));
  std::string_view tail = s.substr(end);
  // The tail is empty or starts with "?" or "#", so no path is left in it and the finished
  // segments are used as they are.
  read_path_query_fragment(url, tail, std::move(segments), false);
  return url;
}

}  // namespace

std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

// Gives 0 when the address names no port and its scheme has no default.
std::uint16_t effective_port(const Url& url) {
  if (url.port) return *url.port;
  return default_port(url.scheme).value_or(0);
}

std::optional<std::string> parse_host(std::string_view input) {
  if (input.starts_with('[')) {
    if (!input.ends_with(']') || input.size() < 2) return std::nullopt;
    auto address = parse_ipv6(input.substr(1, input.size() - 2));
    if (!address) return std::nullopt;
    return serialize_ipv6(*address);
  }
  // Decoding comes before the mapping, so an escaped letter is treated like a plain one.
  const std::string decoded = core::utf8_decode_lossy(percent_decode(input));
  auto ascii = domain_to_ascii(decoded);
  if (!ascii) return std::nullopt;
  for (unsigned char c : *ascii)
    if (is_forbidden_domain_code_point(c)) return std::nullopt;
  if (ends_in_a_number(*ascii)) return parse_ipv4(*ascii);
  return ascii;
}

std::optional<Url> parse_url(std::string_view text, const Url* base) {
  // Leading and trailing C0 controls and spaces go; tabs and newlines go everywhere.
  while (!text.empty() && static_cast<unsigned char>(text.front()) <= 0x20) text.remove_prefix(1);
  while (!text.empty() && static_cast<unsigned char>(text.back()) <= 0x20) text.remove_suffix(1);
  // s becomes a view into this string, so it must not change once parsing has begun.
  std::string input;
  input.reserve(text.size());
  for (char c : text)
    if (c != '\t' && c != '\n' && c != '\r') input.push_back(c);
  std::string_view s = input;

  std::size_t i = 0;
  if (!s.empty() && is_ascii_alpha(s[0])) {
    while (i < s.size() && is_scheme_char(s[i])) ++i;
  }
  // Any run of scheme characters before a colon counts, so "localhost:80" is read as scheme
  // "localhost" with path "80".
  const bool has_scheme = i > 0 && i < s.size() && s[i] == ':';
  const bool special_base = base != nullptr && base->special;
  if (!has_scheme) {
    if (!special_base) return std::nullopt;
    // Two slashes of either kind bring a new host, and only the scheme is then taken from the
    // base.
    const bool authority = s.size() >= 2 && is_slash(s[0], true) && is_slash(s[1], true);
    if (!authority) return read_relative(*base, s);
    Url url;
    url.scheme = base->scheme;
    url.special = true;
    return read_with_authority(std::move(url), s);
  }

  Url url;
  for (char c : s.substr(0, i)) url.scheme.push_back(ascii_lower(c));
  s.remove_prefix(i + 1);
  url.special = is_special_scheme(url.scheme);
  // Other schemes keep everything after the colon as path, with no query or fragment split off:
  // "data:a?b" has the path "a?b".
  if (!url.special) {
    url.path = std::string(s);
    return url;
  }
  // "http:page" against an http base is a relative reference, as in a browser.
  const bool authority = s.size() >= 2 && is_slash(s[0], true) && is_slash(s[1], true);
  if (special_base && base->scheme == url.scheme && !authority) return read_relative(*base, s);
  // Also reached by a special scheme without slashes when the base does not share it, so
  // "http:page" alone has the host "page".
  return read_with_authority(std::move(url), s);
}

std::string serialize_url(const Url& url, bool without_fragment) {
  std::string out = url.scheme + ":";
  if (url.special) {
    out += "//";
    // A password without a username still needs this part, and is written as ":pass@host".
    if (!url.username.empty() || !url.password.empty()) {
      out += url.username;
      if (!url.password.empty()) out.append(":").append(url.password);
      out += "@";
    }
    out += url.host;
    if (url.port) out.append(":").append(std::to_string(*url.port));
  }
  out += url.path;
  // Tests whether a query is set, not whether it has text, so a lone "?" survives parsing and
  // writing.
  if (url.query) out.append("?").append(*url.query);
  if (url.fragment && !without_fragment) out.append("#").append(*url.fragment);
  return out;
}

}  // namespace kovra::api
