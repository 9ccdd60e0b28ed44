// Test builds only: a web-search endpoint on a plain-HTTP loopback fixture (127.0.0.1, any port), so
// the search client and the chat turn's searches can be driven without leaving the machine. It exists
// only where KOVRA_WEB_TEST_POLICY is defined, which the build gives to test programs alone.
#pragma once
#ifdef KOVRA_WEB_TEST_POLICY
#include <cstdint>

#include "runtime/web/address_policy_test_support.hpp"
#include "runtime/web/web_search.hpp"

namespace kovra::runtime::web {

struct WebSearchEndpointTestAccess {
  static WebSearchEndpoint loopback(std::uint16_t port) {
    return WebSearchEndpoint("http", "127.0.0.1", port, &WebAddressPolicyTestAccess::is_loopback);
  }
};

}  // namespace kovra::runtime::web
#endif
