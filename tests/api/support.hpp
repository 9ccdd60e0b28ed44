// Shared set-up of the end-to-end tests: a fixture service on loopback and a client pointed at it.
#pragma once
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "api/lib.hpp"
#include "tests/fixture_service/fixture_service.hpp"

namespace kovra::api::testing_support {

using core::Json;
using fixture::Reply;
using fixture::Step;
using namespace std::chrono_literals;

inline constexpr std::string_view kKey = "kv-test-KEY-0042";
inline constexpr std::string_view kProviderKey = "prov-secret-77";

inline RequestKeys test_keys() {
  return RequestKeys{core::SecretString(kKey), core::SecretString(kProviderKey)};
}

// A client with the product's settings except the given time limits, so tests need not wait for them.
inline ApiClient client_with(const std::string& origin, HttpClientOptions options) {
  ApiClient c;
  c.origin = origin;
  c.standard_client = *make_http_client(options);
  options.http1_only = true;
  c.http1_client = *make_http_client(options);
  options.http1_only = false;
  options.total_timeout.reset();
  c.stream_client = *make_http_client(options);
  return c;
}

class FixtureTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(service_.start());
    auto c = ApiClient::create(service_.origin());
    ASSERT_TRUE(c) << c.error().message;
    client_ = std::move(*c);
  }
  void TearDown() override { service_.stop(); }

  fixture::FixtureService service_;
  ApiClient client_;
  RequestKeys keys_ = test_keys();
};

// Fires the token after a delay, from another thread.
class CancelLater {
 public:
  CancelLater(core::CancellationToken token, std::chrono::milliseconds after)
      : thread_([token, after] {
          std::this_thread::sleep_for(after);
          token.cancel();
        }) {}
  ~CancelLater() { thread_.join(); }

 private:
  std::thread thread_;
};

}  // namespace kovra::api::testing_support
