// What a web feature may reach on the user's behalf, decided by two pure rules that every web
// feature applies before any network work: the URL rule (`check_public_https_url`: a public https
// address on port 443 without credentials) and the address rule (`is_public_address`: one public
// unicast IPv4 or IPv6 address). The capture run checks its page and fragment addresses with them,
// the loopback gateway its CONNECT targets and every address they resolve to, the web search its
// results, and the reference opener a cached fragment's address.
//
// The rules keep no state and do no input or output; any thread may call them.
//
// `WebAddressPolicy` carries the pair of rules into the gateway and the capture. A product build
// can only ever hold the public pair: another pair can be made only through
// `WebAddressPolicyTestAccess`, which exists in test builds alone (address_policy_test_support.hpp
// declares it only under KOVRA_WEB_TEST_POLICY, a definition only test programs get), so tests
// can reach a loopback fixture while the product can never be told to.
#pragma once
#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>

#include "api/url.hpp"
#include "core/api_error.hpp"

struct sockaddr;

namespace kovra::runtime::web {

inline constexpr std::string_view kWebUrlInvalid = "WEB_URL_INVALID";
inline constexpr std::string_view kWebPublicHttpsRequired = "WEB_PUBLIC_HTTPS_REQUIRED";
inline constexpr std::string_view kWebPrivateAddressDenied = "WEB_PRIVATE_ADDRESS_DENIED";
// The shared message of web evidence that expired or does not match its request, and of the capture
// failures that have no cause of their own to name.
inline constexpr std::string_view kWebAddressRefused = "หลักฐานเว็บหมดอายุหรือไม่ตรงกับคำขอ กรุณาส่งคำขอใหม่";
// A refusal of the URL rule says which part of the address was refused: the page was not opened,
// and sending the same address again would be refused again.
inline constexpr std::string_view kWebUrlRefusedPrefix = "ไม่ได้เปิดหน้าเว็บ: ";
inline constexpr std::string_view kWebUrlNotReadable = "ที่อยู่นี้อ่านเป็น URL ไม่ได้";
inline constexpr std::string_view kWebUrlTooLong = "ที่อยู่ยาวเกิน 2,048 bytes";
inline constexpr std::string_view kWebUrlSchemeRefused = "Kovra เปิดได้เฉพาะหน้าเว็บ https แต่ที่อยู่นี้ใช้ ";
inline constexpr std::string_view kWebUrlPortRefused =
    "Kovra เปิดได้เฉพาะหน้าเว็บ https บนพอร์ต 443 แต่ที่อยู่นี้ใช้พอร์ต ";
inline constexpr std::string_view kWebUrlCredentialsRefused = "ที่อยู่นี้มีชื่อผู้ใช้หรือรหัสผ่านอยู่ใน URL ซึ่ง Kovra ไม่ส่งต่อ";
inline constexpr std::string_view kWebUrlPrivateAddress =
    " เป็น address ของเครื่องนี้หรือเครือข่ายส่วนตัว Kovra เปิดได้เฉพาะหน้าเว็บสาธารณะ";
inline constexpr std::string_view kWebUrlPrivateName =
    " ไม่ใช่ชื่อเว็บสาธารณะ (ชื่อที่ไม่มีจุด ลงท้ายด้วยจุด หรือลงท้ายด้วย localhost, .local, .internal, .test,"
    " .invalid) Kovra เปิดได้เฉพาะหน้าเว็บสาธารณะ";
inline constexpr std::string_view kWebUrlNoRetry = " · ไม่มีการลองซ้ำอัตโนมัติ";
inline constexpr std::size_t kMaxWebUrlBytes = 2'048;

// One IP address, most significant octet first. IPv4 uses the first four octets. An IPv4-mapped or
// IPv4-compatible IPv6 address stays IPv6: it is judged as such, never converted.
struct IpAddress {
  bool v6 = false;
  std::array<std::uint8_t, 16> octets{};
  bool operator==(const IpAddress&) const = default;
};

// A dotted IPv4 text (four decimal parts) or an IPv6 text without brackets; nothing otherwise.
std::optional<IpAddress> parse_ip_address(std::string_view text);

// The address of an AF_INET or AF_INET6 socket address; nothing for another family.
std::optional<IpAddress> ip_address_of(const sockaddr* address);

// True for a public unicast address: IPv4 outside the private, shared, loopback, link-local,
// documentation, benchmarking, relay and multicast/reserved blocks; IPv6 inside 2000::/3 and outside
// 2001::/23, 2001:db8::/32, 2002::/16 and 3fff::/16.
bool is_public_address(const IpAddress& address);

// The parsed (normalized) URL, or an ApiError with outcome "not_sent", no status and no body, whose
// message names what was refused (the scheme, the port, the host):
// WEB_URL_INVALID (no URL, no host), WEB_PUBLIC_HTTPS_REQUIRED (over 2,048 bytes, not https, a port
// other than 443, a user name or password), WEB_PRIVATE_ADDRESS_DENIED (a non-public IP host, a
// single-label name, a trailing dot, or a name ending in localhost, .local, .internal, .test or
// .invalid). The steps run in that order of the rule; the first failure decides.
std::expected<api::Url, core::ApiError> check_public_https_url(std::string_view text);

// The refusal record of the URL rule: one of its three codes, with the message that names the cause
// (`cause`, one of the texts above with what it names filled in).
core::ApiError web_address_error(std::string_view code, std::string_view cause);

using WebUrlRule = std::expected<api::Url, core::ApiError> (*)(std::string_view text);
using WebAddressRule = bool (*)(const IpAddress& address);

class WebAddressPolicy {
 public:
  // The only policy a product build can make: the two public rules above.
  static constexpr WebAddressPolicy public_only() {
    return WebAddressPolicy(&check_public_https_url, &is_public_address);
  }

  std::expected<api::Url, core::ApiError> check_url(std::string_view text) const { return url_rule_(text); }
  bool admits(const IpAddress& address) const { return address_rule_(address); }

 private:
  friend struct WebAddressPolicyTestAccess;
  constexpr WebAddressPolicy(WebUrlRule url_rule, WebAddressRule address_rule)
      : url_rule_(url_rule), address_rule_(address_rule) {}
  WebUrlRule url_rule_;
  WebAddressRule address_rule_;
};

}  // namespace kovra::runtime::web
