// The live protocol and cadence diagnostics and the Node child, in process against the loopback
// question provider, with the saved "zai" settings and a provider key in a throwaway keyring.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>

#include "app/api/api.hpp"
#include "app/api/credentials.hpp"
#include "app/probe/cadence_probe.hpp"
#include "app/probe/node_diagnostic.hpp"
#include "app/probe/protocol_probe.hpp"
#include "core/hash.hpp"
#include "core/ids.hpp"
#include "core/scoped_env_test.hpp"
#include "tests/fixture_service/question_provider.hpp"

namespace kovra::app {
namespace {

using core::Json;

// The probes and the Node child are called directly, without a page or dispatcher, and their
// reports are compared with the requests the fixture service recorded. SetUp points the Api's
// settings and its client at that service. The probes find the provider key through a credential
// target derived from those settings, so tests that run them first store or remove the key. The
// Node child instead gets its key inside the input it is handed.
constexpr std::string_view kKey = "zk-diagnostic-key-31";

// The service and the Api are new for each test, but the credentials are not members and are not
// reset here. A test must therefore set the key state it needs and not assume one.
class Diagnostics : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(service_.start().has_value());
    fixture::serve_question_provider(service_);
    ApiInner inner;
    inner.settings = default_settings();
    inner.settings.origin = service_.origin();
    inner.settings.profile = "zai";
    inner.settings.effort = "high";
    auto client = api::ApiClient::create(service_.origin());
    ASSERT_TRUE(client.has_value());
    inner.client = std::move(*client);
    // The settings and the client are moved in, so they must be complete by now. Later changes go
    // through lock_api.
    api_ = std::make_shared<Api>("desktop-" + core::new_uuid_v4(), std::nullopt, std::nullopt, false,
                                 std::move(inner));
  }
  // The target depends on the current settings, so the key is stored under the same settings the
  // probe will read. An ASSERT leaves only this helper, which is why callers wrap it in
  // ASSERT_NO_FATAL_FAILURE.
  void store_key() {
    auto target = credential_target((*lock_api(*api_))->settings, "zai_general");
    ASSERT_TRUE(target.has_value());
    ASSERT_TRUE(write_credential(*target, core::SecretString(kKey)).has_value());
  }
  void remove_key() {
    auto target = credential_target((*lock_api(*api_))->settings, "zai_general");
    ASSERT_TRUE(delete_credential(*target).has_value());
  }
  std::string endpoint() const { return service_.origin() + std::string(api::kQuestionCompletionsPath); }
  // Counts the requests still registered with the Api. Zero after a run means that no trial left
  // its entry behind.
  std::size_t active() { return (*lock_api(*api_))->requests.size(); }

  fixture::FixtureService service_;
  std::shared_ptr<Api> api_;
};

TEST_F(Diagnostics, ProtocolTrialsFailAndCompleteOnTheirOwn) {
  ASSERT_NO_FATAL_FAILURE(store_key());
  // The provider refuses the first request only: the second trial still runs and completes.
  auto answer = fixture::question_provider({});
  std::atomic<int> calls{0};
  service_.route(std::string(fixture::kQuestionProviderRoute), [&](const fixture::RecordedRequest& request) {
    // calls++ yields the old value, so only the first request sees 0 and gets the 429. The next
    // one gets the normal answer.
    if (calls++ == 0) return fixture::Reply::json(429, "{}");
    return answer(request);
  });
  auto report = run_protocol_probe(api_, "Why?", service_.origin());
  ASSERT_TRUE(report.has_value()) << report.error().code;
  // The comparison is on the exact text, so a failed row may carry no timing, output size or other
  // extra field.
  EXPECT_EQ((*report)["rows"][0].dump(),
            R"({"code":"PROVIDER_HTTP","http_status":429,"mode":"auto","outcome":"response_received","status":"failed"})");
  const Json& done = (*report)["rows"][1];
  EXPECT_EQ(done["mode"], "http1");
  EXPECT_EQ(done["status"], "completed");
  EXPECT_EQ(done["output_bytes"], fixture::kProviderAnswer.size());
  EXPECT_EQ(done["provider_attempts"], 1);
  EXPECT_EQ(done["timing"]["requestProtocol"], "http1");
  EXPECT_FALSE(done["timing"].contains("cadence"));
  EXPECT_EQ((*report)["question_sha256"], core::sha256_hex("Why?"));
  EXPECT_EQ((*report)["endpoint"], endpoint());
  const auto sent = service_.requests();
  // Two trials and two requests: the 429 was not retried within its trial. The equal bodies below
  // show that the trials do not differ in what they ask.
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].body, sent[1].body);
  EXPECT_EQ(sent[1].header("authorization"), "Bearer " + std::string(kKey));
  EXPECT_EQ(active(), 0u);
}

TEST_F(Diagnostics, RefusalsBeforeAnyTrial) {
  ASSERT_NO_FATAL_FAILURE(remove_key());
  auto protocol = run_protocol_probe(api_, "q", service_.origin());
  ASSERT_FALSE(protocol.has_value());
  EXPECT_EQ(protocol.error().code, "MISSING_KEY");
  EXPECT_EQ(protocol.error().message, kProtocolKeyMissing);
  EXPECT_EQ(protocol.error().outcome, "not_sent");
  auto cadence = run_cadence_probe(api_, "q", service_.origin());
  ASSERT_FALSE(cadence.has_value());
  EXPECT_EQ(cadence.error().message, kCadenceKeyMissing);

  ASSERT_NO_FATAL_FAILURE(store_key());
  // A question of spaces only counts as empty and is refused for the whole run, even though a key
  // is now stored.
  cadence = run_cadence_probe(api_, "   ", service_.origin());
  ASSERT_FALSE(cadence.has_value());
  EXPECT_EQ(cadence.error().code, "QUESTION_PROBE");
  (*lock_api(*api_))->settings.effort = "medium";
  protocol = run_protocol_probe(api_, "q", service_.origin());
  ASSERT_TRUE(protocol.has_value());  // an effort the request refuses fails each trial, not the run
  for (const Json& row : (*protocol)["rows"]) EXPECT_EQ(row["code"], "QUESTION_PROBE");
  (*lock_api(*api_))->settings.profile = "zai-53";
  // An unsuitable profile stops the run before it has any rows, unlike the effort above, which is
  // reported row by row.
  protocol = run_protocol_probe(api_, "q", service_.origin());
  ASSERT_FALSE(protocol.has_value());
  EXPECT_EQ(protocol.error().message, kProtocolProbeSettings);
  // This covers the whole test, including the run whose trials each failed: none of them reached
  // the provider.
  EXPECT_TRUE(service_.requests().empty());
}

TEST_F(Diagnostics, CadenceRunsFourTrialsAndANodeThatCannotStartIsAFailedRow) {
  ASSERT_NO_FATAL_FAILURE(store_key());
  const auto empty = std::filesystem::temp_directory_path() / ("kovra-no-node-" + core::new_uuid_v4());
  std::filesystem::create_directories(empty);
  Json report;
  {
    // With PATH reduced to an empty folder, node cannot be found. The old value returns at the end
    // of the block, so the report is moved out before then.
    test::ScopedEnv path("PATH", empty.string());
    auto got = run_cadence_probe(api_, "Why?", service_.origin());
    ASSERT_TRUE(got.has_value()) << got.error().code;
    report = std::move(*got);
  }
  std::filesystem::remove_all(empty);
  ASSERT_EQ(report["rows"].size(), 4u);
  const std::string native = native_client_label();
  // The native client takes positions 0 and 3 and node 1 and 2. Both average 1.5, so a steady
  // drift during the run weighs equally on the two.
  EXPECT_EQ(report["order"], Json::array({native, "node", "node", native}));
  for (int i : {0, 3}) {
    const Json& row = report["rows"][i];
    EXPECT_EQ(row["client"], native);
    EXPECT_EQ(row["status"], "completed") << row.dump();
    EXPECT_EQ(row["request_body_sha256"], report["request_body_sha256"]);
    EXPECT_TRUE(row["timing"].contains("cadence"));
    EXPECT_TRUE(row["maxRuntimeLagMs"].is_number_unsigned());
  }
  for (int i : {1, 2}) {
    // A failed start gives a row of its own and does not end the run: the native trial after it
    // still completes.
    EXPECT_EQ(report["rows"][i].dump(),
              R"({"client":"node","code":"NODE_START","http_status":null,"outcome":"not_sent","status":"failed"})");
  }
  // The reported hash covers the exact bytes that arrived at the provider.
  EXPECT_EQ(report["request_body_sha256"], core::sha256_hex(service_.requests().front().body));
  EXPECT_EQ(active(), 0u);
}

TEST_F(Diagnostics, NodeChildMeasuresTheStreamOrPrintsItsFailure) {
  const Json body = *api::question_probe_request("Why?", api::kQuestionModel, "high");
  // The body is inserted as raw JSON, so it becomes a nested object, while the key is put in
  // quotes as a string.
  const std::string input = R"({"body":)" + core::canonical(body) + R"(,"key":")" + std::string(kKey) + R"("})";
  auto record = run_node_diagnostic(core::SecretString(input), endpoint());
  ASSERT_TRUE(record.has_value()) << record.error().code;
  EXPECT_EQ((*record)["status"], "completed") << record->dump();
  EXPECT_EQ((*record)["output_bytes"], fixture::kProviderAnswer.size());
  EXPECT_EQ((*record)["request_body_sha256"], core::sha256_hex(core::canonical(body)));
  EXPECT_EQ((*record)["usage"].dump(), R"({"completion_tokens":7,"prompt_tokens":12,"total_tokens":19})");
  EXPECT_EQ((*record)["timing"]["httpVersion"], "HTTP/1.1");
  // The first read has no earlier read to measure from, so its gap is null, not zero.
  EXPECT_EQ((*record)["timing"]["cadence"]["reads"][0]["gapMs"], nullptr);
  EXPECT_EQ(service_.requests().back().body, core::canonical(body));
  EXPECT_EQ(service_.requests().back().header("authorization"), "Bearer " + std::string(kKey));

  fixture::QuestionProviderScript unavailable;
  unavailable.status = 503;
  // The provider answers 503 from here on, so the successful run has to come first.
  fixture::serve_question_provider(service_, unavailable);
  struct Case {
    const char* name;
    std::string input;
    std::string endpoint;
    std::string record;
  };
  // The oversized input is 100,001 spaces, one byte over the limit. It is not JSON either, so
  // INPUT_LIMIT shows that size is checked before parsing. The localhost case uses the service's
  // real port and path, so only the way the host is written can cause its refusal.
  const Case cases[] = {
      {"status 503", input, endpoint(),
       R"({"code":"PROVIDER_HTTP","http_status":503,"outcome":"response_received","status":"failed"})"},
      {"input not JSON", "{oops", endpoint(), R"({"code":"INVALID_INPUT","outcome":"not_sent","status":"failed"})"},
      {"input null", "null", endpoint(), R"({"code":"INVALID_INPUT","outcome":"not_sent","status":"failed"})"},
      {"input over 100,000 bytes", std::string(100'001, ' '), endpoint(),
       R"({"code":"INPUT_LIMIT","outcome":"not_sent","status":"failed"})"},
      {"endpoint neither fixed nor loopback", input,
       "http://localhost:" + std::to_string(service_.port()) + std::string(api::kQuestionCompletionsPath),
       R"({"code":"INVALID_ENDPOINT","outcome":"not_sent","status":"failed"})"},
  };
  for (const Case& c : cases) {
    auto failed = run_node_diagnostic(core::SecretString(c.input), c.endpoint);
    // A failure the child prints still counts as a result: the call returns the record, and the
    // failure is in its fields.
    ASSERT_TRUE(failed.has_value()) << c.name << " " << failed.error().code;
    EXPECT_EQ(failed->dump(), c.record) << c.name;
  }
}

}  // namespace
}  // namespace kovra::app
