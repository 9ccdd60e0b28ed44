/*
 * Judges web addresses before any network work. check_public_https_url parses the text, applies
 * the rules for length, scheme, port and credentials, and then treats the host either as a literal
 * IP address or as a name. Literal addresses go through parse_ip_address to is_public_address,
 * which also serves socket addresses converted by ip_address_of. Names are judged by spelling only
 * and are not resolved here.
 */
#include "runtime/web/address_policy.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>
#include <string>
#include <utility>

namespace kovra::runtime::web {
namespace {

bool ipv4_is_public(std::uint8_t a, std::uint8_t b, std::uint8_t c) {
  if (a == 0 || a == 10 || a == 127 || a >= 224) return false;
  if (a == 100 && b >= 64 && b <= 127) return false;
  if (a == 169 && b == 254) return false;
  if (a == 172 && b >= 16 && b <= 31) return false;
  if (a == 192 && b == 0 && (c == 0 || c == 2)) return false;
  if (a == 192 && b == 88 && c == 99) return false;
  if (a == 192 && b == 168) return false;
  if (a == 198 && (b == 18 || b == 19)) return false;
  if (a == 198 && b == 51 && c == 100) return false;
  if (a == 203 && b == 0 && c == 113) return false;
  return true;
}

bool ipv6_is_public(const std::array<std::uint8_t, 16>& o) {
  // The top three bits must be 001, which is 0x20 to 0x3F. This alone refuses ::1, fe80::/10,
  // fc00::/7 and IPv4-mapped addresses, whose first octet is 0.
  if (o[0] < 0x20 || o[0] > 0x3F) return false;  // outside 2000::/3
  if (o[0] == 0x20 && o[1] == 0x01 && o[2] <= 0x01)
    return false;  // 2001::/23 (2001:db8::/32 lies outside it)
  if (o[0] == 0x20 && o[1] == 0x01 && o[2] == 0x0D && o[3] == 0xB8) return false;
  if (o[0] == 0x20 && o[1] == 0x02) return false;
  if (o[0] == 0x3F && o[1] == 0xFF) return false;
  return true;
}

// The refused domain names: one label, a trailing dot, or a reserved ending compared byte for byte.
bool domain_is_refused(std::string_view host) {
  if (host.find('.') == std::string_view::npos || host.ends_with('.')) return true;
  // "localhost" has no leading dot, so "app.localhost" and "a.mylocalhost" both match. The others
  // match a whole last label: "a.test" is refused, "a.contest" is not.
  for (std::string_view suffix : {"localhost", ".local", ".internal", ".test", ".invalid"})
    if (host.ends_with(suffix)) return true;
  return false;
}

}  // namespace

std::optional<IpAddress> parse_ip_address(std::string_view text) {
  // inet_pton needs a terminated string, which a view does not promise.
  const std::string copy(text);
  IpAddress address;
  if (::inet_pton(AF_INET, copy.c_str(), address.octets.data()) == 1) return address;
  address.v6 = true;
  if (::inet_pton(AF_INET6, copy.c_str(), address.octets.data()) == 1) return address;
  return std::nullopt;
}

std::optional<IpAddress> ip_address_of(const sockaddr* address) {
  IpAddress out;
  if (address->sa_family == AF_INET) {
    sockaddr_in in{};
    // Copying avoids reading through a pointer of another type or alignment. The caller must
    // supply storage as large as the family's structure. The octets are already in network order,
    // and for IPv4 the last twelve stay zero, which keeps equality meaningful.
    std::memcpy(&in, address, sizeof in);
    std::memcpy(out.octets.data(), &in.sin_addr, 4);
    return out;
  }
  if (address->sa_family == AF_INET6) {
    sockaddr_in6 in6{};
    std::memcpy(&in6, address, sizeof in6);
    out.v6 = true;
    std::memcpy(out.octets.data(), &in6.sin6_addr, 16);
    return out;
  }
  return std::nullopt;
}

bool is_public_address(const IpAddress& address) {
  const auto& o = address.octets;
  return address.v6 ? ipv6_is_public(o) : ipv4_is_public(o[0], o[1], o[2]);
}

core::ApiError web_address_error(std::string_view code, std::string_view cause) {
  std::string message(kWebUrlRefusedPrefix);
  message += cause;
  message += kWebUrlNoRetry;
  return core::ApiError::create(std::string(code), std::move(message), core::kOutcomeNotSent);
}

std::expected<api::Url, core::ApiError> check_public_https_url(std::string_view text) {
  auto url = api::parse_url(text);
  if (!url) return std::unexpected(web_address_error(kWebUrlInvalid, kWebUrlNotReadable));
  auto refused = [](std::string cause) {
    return std::unexpected(web_address_error(kWebPublicHttpsRequired, cause));
  };
  // The limit applies to the text as given, not to the normalized URL: 2,048 bytes pass and 2,049
  // do not.
  if (text.size() > kMaxWebUrlBytes) return refused(std::string(kWebUrlTooLong));
  if (url->scheme != "https") return refused(std::string(kWebUrlSchemeRefused) + url->scheme);
  // A missing port passes, and so does an explicit 443.
  if (url->port && *url->port != 443)
    return refused(std::string(kWebUrlPortRefused) + std::to_string(*url->port));
  if (!url->username.empty() || !url->password.empty())
    return refused(std::string(kWebUrlCredentialsRefused));
  if (url->host.empty()) return std::unexpected(web_address_error(kWebUrlInvalid, kWebUrlNotReadable));
  // Brackets are trimmed because inet_pton does not take them: "[::1]" becomes "::1" and is
  // refused as an address. The view points into url->host, so it must not be used once the URL is
  // moved out.
  std::string_view host = url->host;
  while (!host.empty() && (host.front() == '[' || host.front() == ']')) host.remove_prefix(1);
  while (!host.empty() && (host.back() == '[' || host.back() == ']')) host.remove_suffix(1);
  if (auto ip = parse_ip_address(host)) {
    if (!is_public_address(*ip))
      return std::unexpected(
          web_address_error(kWebPrivateAddressDenied, url->host + std::string(kWebUrlPrivateAddress)));
    return std::move(*url);
  }
  if (domain_is_refused(host))
    return std::unexpected(
        web_address_error(kWebPrivateAddressDenied, url->host + std::string(kWebUrlPrivateName)));
  return std::move(*url);
}

}  // namespace kovra::runtime::web
