// The URL rule and the address rule, as tables: every refusal with its code, and the addresses and
// names that pass.
#include "runtime/web/address_policy.hpp"

#include <gtest/gtest.h>

#include <string>

#include "runtime/web/address_policy_test_support.hpp"

namespace kovra::runtime::web {
namespace {

struct UrlCase {
  std::string text;
  std::string code;  // empty: accepted
};

std::string long_url(std::size_t bytes) {
  std::string url = "https://example.com/";
  url.append(bytes - url.size(), 'a');
  return url;
}

TEST(WebAddressPolicy, UrlRuleRefusesEachCaseWithItsCode) {
  const std::vector<UrlCase> cases = {
      // accepted forms
      {"https://example.com/page?q=1#top", ""},
      {"https://x.localdomain/", ""},
      {"https://bücher.example/", ""},  // an international name, read in its ASCII form
      {"https://100.128.0.1/", ""},
      {"https://192.0.1.1/", ""},
      {"https://5.6.7.8/", ""},
      {"https://223.255.255.254/", ""},
      {"https://[2001:200::1]/", ""},
      {"https://[2a00::1]/", ""},
      {"https://:@example.com/", ""},  // empty user name and password
      {long_url(2'048), ""},
      // not a URL, no host
      {"not a url", "WEB_URL_INVALID"},
      {"https://", "WEB_URL_INVALID"},
      {"https://exa mple.com/" + std::string(3'000, 'a'), "WEB_URL_INVALID"},
      // https on 443 without credentials, at most 2,048 bytes
      {long_url(2'049), "WEB_PUBLIC_HTTPS_REQUIRED"},
      {"http://example.com/", "WEB_PUBLIC_HTTPS_REQUIRED"},
      {"ftp://example.com/", "WEB_PUBLIC_HTTPS_REQUIRED"},
      {"https://example.com:8443/", "WEB_PUBLIC_HTTPS_REQUIRED"},
      {"https://example.com:80/", "WEB_PUBLIC_HTTPS_REQUIRED"},
      {"https://user@example.com/", "WEB_PUBLIC_HTTPS_REQUIRED"},
      {"https://user:@example.com/", "WEB_PUBLIC_HTTPS_REQUIRED"},
      {"https://:secret@example.com/", "WEB_PUBLIC_HTTPS_REQUIRED"},
      {"https://user:secret@10.0.0.1/", "WEB_PUBLIC_HTTPS_REQUIRED"},  // credentials decide first
      // private, loopback, link-local, shared (CGNAT), reserved addresses
      {"https://127.0.0.1/", "WEB_PRIVATE_ADDRESS_DENIED"},
      {"https://0x7f.1/", "WEB_PRIVATE_ADDRESS_DENIED"},
      {"https://2130706433/", "WEB_PRIVATE_ADDRESS_DENIED"},
      {"https://0.0.0.0/", "WEB_PRIVATE_ADDRESS_DENIED"},
      {"https://10.1.2.3/", "WEB_PRIVATE_ADDRESS_DENIED"},
      {"https://100.64.0.1/", "WEB_PRIVATE_ADDRESS_DENIED"},
      {"https://100.127.255.255/", "WEB_PRIVATE_ADDRESS_DENIED"},
      {"https://169.254.1.1/", "WEB_PRIVATE_ADDRESS_DENIED"},
      {"https://172.16.0.1/", "WEB_PRIVATE_ADDRESS_DENIED"},
      {"https://172.31.255.255/", "WEB_PRIVATE_ADDRESS_DENIED"},
      {"https://192.0.0.8/", "WEB_PRIVATE_ADDRESS_DENIED"},
      {"https://192.0.2.10/", "WEB_PRIVATE_ADDRESS_DENIED"},
      {"https://192.88.99.1/", "WEB_PRIVATE_ADDRESS_DENIED"},
      {"https://192.168.1.1/", "WEB_PRIVATE_ADDRESS_DENIED"},
      {"https://198.18.0.1/", "WEB_PRIVATE_ADDRESS_DENIED"},
      {"https://198.19.255.1/", "WEB_PRIVATE_ADDRESS_DENIED"},
      {"https://198.51.100.7/", "WEB_PRIVATE_ADDRESS_DENIED"},
      {"https://203.0.113.9/", "WEB_PRIVATE_ADDRESS_DENIED"},
      {"https://224.0.0.1/", "WEB_PRIVATE_ADDRESS_DENIED"},
      {"https://255.255.255.255/", "WEB_PRIVATE_ADDRESS_DENIED"},
      {"https://[::1]/", "WEB_PRIVATE_ADDRESS_DENIED"},
      {"https://[::]/", "WEB_PRIVATE_ADDRESS_DENIED"},
      {"https://[::ffff:5.6.7.8]/", "WEB_PRIVATE_ADDRESS_DENIED"},    // IPv4-mapped stays IPv6
      {"https://[::5.6.7.8]/", "WEB_PRIVATE_ADDRESS_DENIED"},         // IPv4-compatible
      {"https://[64:ff9b::5.6.7.8]/", "WEB_PRIVATE_ADDRESS_DENIED"},  // NAT64
      {"https://[fc00::1]/", "WEB_PRIVATE_ADDRESS_DENIED"},
      {"https://[fe80::1]/", "WEB_PRIVATE_ADDRESS_DENIED"},
      {"https://[ff02::1]/", "WEB_PRIVATE_ADDRESS_DENIED"},
      {"https://[2001:db8::1]/", "WEB_PRIVATE_ADDRESS_DENIED"},
      {"https://[2001:1ff::1]/", "WEB_PRIVATE_ADDRESS_DENIED"},
      {"https://[2002::1]/", "WEB_PRIVATE_ADDRESS_DENIED"},
      {"https://[3fff::1]/", "WEB_PRIVATE_ADDRESS_DENIED"},
      // refused names
      {"https://localhost/", "WEB_PRIVATE_ADDRESS_DENIED"},
      {"https://intranet/", "WEB_PRIVATE_ADDRESS_DENIED"},
      {"https://example.com./", "WEB_PRIVATE_ADDRESS_DENIED"},
      {"https://printer.local/", "WEB_PRIVATE_ADDRESS_DENIED"},
      {"https://db.internal/", "WEB_PRIVATE_ADDRESS_DENIED"},
      {"https://site.test/", "WEB_PRIVATE_ADDRESS_DENIED"},
      {"https://site.invalid/", "WEB_PRIVATE_ADDRESS_DENIED"},
      {"https://a.mylocalhost/", "WEB_PRIVATE_ADDRESS_DENIED"},
      {"https://a.localhost/", "WEB_PRIVATE_ADDRESS_DENIED"},
      {"https://PRINTER.LOCAL/", "WEB_PRIVATE_ADDRESS_DENIED"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 80));
    auto result = check_public_https_url(c.text);
    if (c.code.empty()) {
      EXPECT_TRUE(result.has_value()) << result.error().code;
      continue;
    }
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().code, c.code);
    EXPECT_TRUE(result.error().message.starts_with(kWebUrlRefusedPrefix)) << result.error().message;
    EXPECT_TRUE(result.error().message.ends_with(kWebUrlNoRetry)) << result.error().message;
    EXPECT_EQ(result.error().outcome, "not_sent");
    EXPECT_FALSE(result.error().status.has_value());
    EXPECT_FALSE(result.error().body.has_value());
  }
}

// A refused address is told for what was refused in it, never as web evidence that expired: the
// page on port 8443 is refused for its port, whatever else the address holds.
TEST(WebAddressPolicy, ARefusalNamesWhatWasRefused) {
  const auto said = [](std::string cause) {
    return std::string(kWebUrlRefusedPrefix) + cause + std::string(kWebUrlNoRetry);
  };
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"https://example.com:8443/page", said(std::string(kWebUrlPortRefused) + "8443")},
      {"https://EXAMPLE.com:80/", said(std::string(kWebUrlPortRefused) + "80")},
      {"http://example.com/", said(std::string(kWebUrlSchemeRefused) + "http")},
      {"ftp://example.com:8443/", said(std::string(kWebUrlSchemeRefused) + "ftp")},
      {"https://user:secret@example.com/", said(std::string(kWebUrlCredentialsRefused))},
      {long_url(2'049), said(std::string(kWebUrlTooLong))},
      {"not a url", said(std::string(kWebUrlNotReadable))},
      {"https://192.168.1.1/", said("192.168.1.1" + std::string(kWebUrlPrivateAddress))},
      {"https://[::1]/", said("[::1]" + std::string(kWebUrlPrivateAddress))},
      {"https://Printer.LOCAL/", said("printer.local" + std::string(kWebUrlPrivateName))},
      {"https://intranet/", said("intranet" + std::string(kWebUrlPrivateName))},
  };
  for (const auto& [text, message] : cases) {
    SCOPED_TRACE(text.substr(0, 60));
    auto result = check_public_https_url(text);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().message, message);
    EXPECT_NE(result.error().message, kWebAddressRefused);
  }
}

TEST(WebAddressPolicy, AcceptedUrlIsNormalized) {
  auto url = check_public_https_url("HTTPS://WWW.Example.COM:443/Path");
  ASSERT_TRUE(url.has_value());
  EXPECT_EQ(api::serialize_url(*url), "https://www.example.com/Path");
  EXPECT_FALSE(url->port.has_value());
  auto idn = check_public_https_url("https://bücher.example/");
  ASSERT_TRUE(idn.has_value());
  EXPECT_EQ(idn->host, "xn--bcher-kva.example");
}

TEST(WebAddressPolicy, AddressRuleByBlock) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"8.8.8.8", true},
      {"100.63.255.255", true},
      {"100.128.0.1", true},
      {"172.15.255.255", true},
      {"172.32.0.1", true},
      {"192.0.1.1", true},
      {"198.17.0.1", true},
      {"198.20.0.1", true},
      {"223.255.255.254", true},
      {"0.1.2.3", false},
      {"10.0.0.1", false},
      {"100.64.0.1", false},
      {"127.1.2.3", false},
      {"169.254.0.1", false},
      {"172.16.5.5", false},
      {"192.0.0.1", false},
      {"192.0.2.1", false},
      {"192.88.99.99", false},
      {"192.168.0.1", false},
      {"198.18.1.1", false},
      {"198.51.100.1", false},
      {"203.0.113.1", false},
      {"224.0.0.1", false},
      {"240.0.0.1", false},
      {"2a00:1450::1", true},
      {"2001:200::1", true},
      {"3ffe::1", true},
      {"2001:db9::1", true},
      {"::1", false},
      {"::", false},
      {"::ffff:8.8.8.8", false},
      {"64:ff9b::808:808", false},
      {"fc00::1", false},
      {"fd12::1", false},
      {"fe80::1", false},
      {"ff02::1", false},
      {"2001:0:1::1", false},
      {"2001:db8::1", false},
      {"2002:c000:204::1", false},
      {"3fff::1", false},
      {"4000::1", false},
      {"1fff::1", false},
  };
  for (const auto& [text, expected] : cases) {
    SCOPED_TRACE(text);
    auto address = parse_ip_address(text);
    ASSERT_TRUE(address.has_value());
    EXPECT_EQ(is_public_address(*address), expected);
  }
  EXPECT_FALSE(parse_ip_address("example.com").has_value());
}

TEST(WebAddressPolicy, OnlyTheTestPolicyAdmitsLoopback) {
  const auto product = WebAddressPolicy::public_only();
  const auto loopback = WebAddressPolicyTestAccess::loopback_policy();
  EXPECT_FALSE(product.admits(*parse_ip_address("127.0.0.1")));
  EXPECT_TRUE(loopback.admits(*parse_ip_address("127.0.0.1")));
  EXPECT_TRUE(loopback.admits(*parse_ip_address("::1")));
  EXPECT_FALSE(loopback.admits(*parse_ip_address("10.0.0.1")));
  EXPECT_EQ(product.check_url("https://127.0.0.1:8443/").error().code, "WEB_PUBLIC_HTTPS_REQUIRED");
  EXPECT_TRUE(loopback.check_url("https://127.0.0.1:8443/").has_value());
  EXPECT_EQ(loopback.check_url("https://u@127.0.0.1:8443/").error().code, "WEB_PUBLIC_HTTPS_REQUIRED");
  EXPECT_EQ(loopback.check_url("https://10.0.0.1/").error().code, "WEB_PRIVATE_ADDRESS_DENIED");
}

}  // namespace
}  // namespace kovra::runtime::web
