// Test builds only: a web address policy that also admits the loopback addresses (127.0.0.0/8 and
// ::1) on any https port, so the gateway and the capture can be driven against a loopback fixture.
// Everything here exists only where KOVRA_WEB_TEST_POLICY is defined, which the build gives to test
// programs alone; product code cannot name it.
#pragma once
#ifdef KOVRA_WEB_TEST_POLICY
#include <expected>
#include <string>
#include <string_view>

#include "runtime/web/address_policy.hpp"

namespace kovra::runtime::web {

struct WebAddressPolicyTestAccess {
  static bool is_loopback(const IpAddress& address) {
    if (!address.v6) return address.octets[0] == 127;
    for (std::size_t k = 0; k < 15; ++k)
      if (address.octets[k] != 0) return false;
    return address.octets[15] == 1;
  }
  static bool loopback_or_public(const IpAddress& address) {
    return is_loopback(address) || is_public_address(address);
  }
  // The public rule, except that an https address whose host is a loopback address passes with any
  // port (its user information is still refused).
  static std::expected<api::Url, core::ApiError> loopback_or_public_url(std::string_view text) {
    auto url = api::parse_url(text);
    if (url && url->scheme == "https" && url->username.empty() && url->password.empty()) {
      std::string host = url->host;
      if (host.size() > 2 && host.front() == '[') host = host.substr(1, host.size() - 2);
      if (auto ip = parse_ip_address(host); ip && is_loopback(*ip)) return std::move(*url);
    }
    return check_public_https_url(text);
  }
  static constexpr WebAddressPolicy loopback_policy() {
    return WebAddressPolicy(&loopback_or_public_url, &loopback_or_public);
  }
};

}  // namespace kovra::runtime::web
#endif
