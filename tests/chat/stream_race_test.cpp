// The chat turn's race between its stream and the code-web consent loop beside it, with the request's
// cancels at the service counted by the fixture service. The consent loop never completes while the
// service has not asked for consent: a cancelled request is then the stream's alone to end, and no
// second cancel goes to the service.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "api/exchange.hpp"
#include "api/network_error.hpp"
#include "app/chat/stream/reading/stream_race.hpp"
#include "core/api_error.hpp"
#include "core/ids.hpp"
#include "tests/chat/harness.hpp"
#include "tests/fixture_service/chat.hpp"
#include "tests/fixture_service/source_broker.hpp"

namespace kovra::app::testing {
namespace {

using core::Json;

TEST(ChatTurnRace, ACancelBeforeAnyConsentRequestIsLeftToTheStream) {
  fixture::FixtureService service;
  ASSERT_TRUE(service.start().has_value());
  service.reply(std::string(fixture::kRequestsCancelRoute), fixture::Reply::json(200, "{}"));
  auto client = api::ApiClient::create(service.origin());
  ASSERT_TRUE(client.has_value()) << client.error().message;
  const api::RequestKeys keys{core::SecretString(std::string_view("kovra-test-key")), core::SecretString()};

  struct Case {
    const char* name;
    bool consent_requested;          // the stream's callback raised the consent signal
    std::string_view expected_code;  // of the turn's outcome
    std::size_t server_cancels;      // posted by the race itself
  };
  const Case cases[] = {
      // The user's cancel reaches both sides; the stream notices it a moment after the consent loop
      // could have. The stream's own CANCELLED ends the turn; the cancel command already told the service.
      {"cancel while no consent was asked", false, "CANCELLED", 0},
      // A consent flow that ran and failed while the stream was open ends the turn with its error, and
      // the request is cancelled here and at the service.
      {"consent flow failed", true, "CONSENT_FAILED", 1},
  };
  std::size_t cancels_before = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (int round = 0; round < 5; ++round) {
      core::CancellationToken cancel;
      const std::string request_id = core::new_uuid_v4();
      const StreamOwner owner{*client, keys, request_id, cancel};
      StreamFlag consent_start;
      if (c.consent_requested) consent_start.raise();
      const SideWork flow = [](const core::CancellationToken&) -> std::expected<void, core::ApiError> {
        return std::unexpected(core::ApiError::create("CONSENT_FAILED", "no", core::kOutcomeNotSent));
      };
      const WatchWork consent_loop = [&](const core::CancellationToken& token) {
        return watch_code_web_consent(consent_start, flow, token);
      };
      const ChatStream stream = [](const core::CancellationToken& token) -> StreamOutcome {
        while (!token.wait_for(std::chrono::hours(1))) {
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        return std::unexpected(core::cancelled_error());
      };
      std::thread user([&cancel, &c] {
        if (!c.consent_requested) {
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
          cancel.cancel();
        }
      });
      const StreamOutcome outcome = poll_chat_turn_select(owner, stream, &consent_loop);
      user.join();
      ASSERT_FALSE(outcome);
      EXPECT_EQ(outcome.error().code, c.expected_code);
    }
    const std::size_t cancels = sent_to(service, fixture::kRequestsCancelRoute).size();
    EXPECT_EQ(cancels - cancels_before, 5 * c.server_cancels);
    cancels_before = cancels;
  }
}

// Side work that ends the turn while its stream is open: the service has the request by then, so the
// turn's failure never says that nothing reached it. A file supply or consent exchange whose server
// had gone (nothing listens on its port, so not one byte left) ends the turn with the NETWORK line of
// a result that is not known; the outcomes the turn itself gives side work that stopped without an
// error stay as they are.
TEST(ChatTurnRace, SideWorkThatEndsTheTurnNeverSaysTheTurnWasNotSent) {
  fixture::FixtureService service;
  ASSERT_TRUE(service.start().has_value());
  service.reply(std::string(fixture::kRequestsCancelRoute), fixture::Reply::json(200, "{}"));
  auto client = api::ApiClient::create(service.origin());
  ASSERT_TRUE(client.has_value()) << client.error().message;
  fixture::FixtureService gone;
  ASSERT_TRUE(gone.start().has_value());
  auto gone_client = api::ApiClient::create(gone.origin());
  ASSERT_TRUE(gone_client.has_value()) << gone_client.error().message;
  gone.stop();
  const api::RequestKeys keys{core::SecretString(std::string_view("kovra-test-key")), core::SecretString()};

  const SideWork supply_to_gone =
      [&](const core::CancellationToken& token) -> std::expected<void, core::ApiError> {
    auto reply = api::exchange_json(*gone_client, fixture::kSourceSupplyRoute, Json::object(), keys, token);
    if (!reply) return std::unexpected(std::move(reply.error()));
    return {};
  };
  const SideWork ended_quietly = [](const core::CancellationToken&) -> std::expected<void, core::ApiError> {
    return {};
  };
  // What the side request gives on its own: a request that never left.
  core::CancellationToken probe;
  const auto alone = supply_to_gone(probe);
  ASSERT_FALSE(alone);
  ASSERT_EQ(alone.error().outcome, "not_sent") << alone.error().message;
  const std::string unknown_line = std::string(api::kNetworkMessage) + " · " + gone.origin() + ": " +
                                   std::string(api::transport_cause_text(api::TransportCause::Refused)) +
                                   " · " + std::string(api::kMendInSetting);

  struct Case {
    const char* name;
    bool through_broker;  // else through the consent flow
    const SideWork* work;
    std::string_view code;
    std::string message;
    std::string_view outcome;
  };
  const Case cases[] = {
      {"a file supply that could not be sent", true, &supply_to_gone, "NETWORK", unknown_line, "unknown"},
      {"a consent exchange that could not be sent", false, &supply_to_gone, "NETWORK", unknown_line,
       "unknown"},
      {"a broker that stopped without an error", true, &ended_quietly, "INVALID_INPUT",
       std::string(kBrokerStoppedEarly), "unknown"},
      {"a consent flow that stopped without an error", false, &ended_quietly, "INVALID_INPUT",
       std::string(kConsentLoopStoppedEarly), "not_sent"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    core::CancellationToken cancel;
    const std::string request_id = core::new_uuid_v4();
    const StreamOwner owner{*client, keys, request_id, cancel};
    // The service's stream stays open until the request is cancelled.
    const ChatStream stream = [](const core::CancellationToken& token) -> StreamOutcome {
      while (!token.wait_for(std::chrono::hours(1))) {
      }
      return std::unexpected(core::cancelled_error());
    };
    StreamFlag broker_stop;
    StreamFlag consent_start;
    consent_start.raise();
    const SideWork& work = *c.work;
    const WatchWork consent_loop = [&](const core::CancellationToken& token) {
      return watch_code_web_consent(consent_start, work, token);
    };
    const ChatStream with_broker = [&](const core::CancellationToken& token) {
      return stream_chat_with_cancel(owner, token, stream, c.through_broker ? &work : nullptr, broker_stop);
    };
    const StreamOutcome outcome =
        poll_chat_turn_select(owner, with_broker, c.through_broker ? nullptr : &consent_loop);
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().code, c.code);
    EXPECT_EQ(outcome.error().message, c.message);
    EXPECT_EQ(outcome.error().outcome, c.outcome);
    EXPECT_TRUE(cancel.is_cancelled());
  }
}

}  // namespace
}  // namespace kovra::app::testing
