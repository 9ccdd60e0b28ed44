// The runtime decision of a run against the loopback service: the request goes out unchanged under
// "internal:runtime", a record the service bound to it comes back, a record bound to anything else
// is refused, and a cancel ends the wait; the request leaves the table however it ends.
#include "app/runs/runtime_prepare.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "app/chat/admission/cancel.hpp"
#include "app/runs/runtime_authority.hpp"
#include "core/ids.hpp"
#include "tests/fixture_service/runtime.hpp"

namespace kovra::app {
namespace {

using core::Json;
using namespace std::chrono_literals;

// Tests script the loopback service's prepare route, call prepare_runtime_request directly with a
// shared Api, and check three things: the record or error returned, the requests the service saw,
// and the Api's request table. The scripted record is bound to the request it answers, and an
// overlay then sets chosen members, which is how a test adds operations or breaks one binding. The
// run id is passed twice, as an argument and inside the request, and the tests take both from one
// value. The operation below is what a granted build carries.
const Json kCppBuild = {{"tool", "cpp-build"},
                        {"arguments", Json::array()},
                        {"manifest", "main.cpp"},
                        {"required_paths", {"main.cpp"}}};

class RuntimePrepare : public ::testing::Test {
 protected:
  // A fatal assertion here also skips the test body, so the tests may use api_ without checking
  // it.
  void SetUp() override {
    ASSERT_TRUE(service_.start().has_value());
    auto api = fixture_api_state(service_.origin());
    ASSERT_TRUE(api.has_value()) << api.error().message;
    api_ = *api;
  }

  // A Build whose files and facts carry escapes and non-ASCII text, which both sides must hash alike.
  Json request(const std::string& run_id) const {
    // A plain build with check_only, pipeline and has_input all false. Tests change single members
    // of it, so a differing result can be put down to that member.
    return {
        {"project_id", "project-1"},
        {"run_id", run_id},
        {"action", "build"},
        {"current_files",
         {{{"path", "main.cpp"}, {"content_hash", "sha256:aa"}},
          {{"path", "เอกสาร/บันทึก \"ย่อ\".txt"}, {"content_hash", "sha256:bb"}}}},
        {"runtime_facts", {{"observations", {{"standard", {{"note", "tab\there\u0001é"}, {"cpp", true}}}}}}},
        {"execution_observations", Json::array()},
        {"check_only", false},
        {"install_dependencies", false},
        {"pipeline", false},
        {"argument_count", 0},
        {"has_input", false},
        {"argument_bytes", 0},
        {"failure_facts", nullptr}};
  }

  // Counts under the Api's lock. Zero after a call shows that the request's entry was removed,
  // whatever the result was.
  std::size_t active_requests() { return (*lock_api(*api_))->requests.size(); }

  void wait_for_request() {
    while (service_.requests().empty()) std::this_thread::sleep_for(5ms);
  }

  fixture::FixtureService service_;
  std::shared_ptr<Api> api_;
};

TEST_F(RuntimePrepare, AnExecutionGrantBoundToTheRequestIsReturned) {
  service_.route(std::string(kRuntimePrepareRoute),
                 fixture::runtime_prepare({.record = {{"operations", {kCppBuild}}}}));
  const std::string run_id = core::new_uuid_v4();
  const Json sent = request(run_id);

  auto record = prepare_runtime_request(api_, run_id, sent);
  ASSERT_TRUE(record.has_value()) << record.error().message;
  EXPECT_EQ((*record)["command"], "EXECUTE");
  EXPECT_TRUE(core::equal((*record)["operations"], Json::array({kCppBuild})));
  // The expected hash is computed here from the files as sent, so the quotes and Thai text in the
  // second path must give the same hash on the service's side.
  EXPECT_EQ((*record)["snapshot_hash"], binding_hash(sent["current_files"]));

  // Sent once, unchanged, with the key header of the fixture connection.
  const auto requests = service_.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].path, kRuntimePrepareRoute);
  EXPECT_TRUE(requests[0].header("x-api-key").has_value());
  auto received = core::parse_json(requests[0].body);
  ASSERT_TRUE(received.has_value());
  // Both sides are parsed values, so spacing and escapes in the body may differ; a lost null such
  // as failure_facts would not pass.
  EXPECT_TRUE(core::equal(*received, sent)) << requests[0].body;
  EXPECT_EQ(active_requests(), 0u);
}

TEST_F(RuntimePrepare, ACheckOnlyAnswerIsReturnedWithoutOperations) {
  // An answer that is not ready is still a valid record: the call succeeds, and the caller has to
  // look at ready.
  service_.route(std::string(kRuntimePrepareRoute), fixture::runtime_prepare({.record = {{"ready", false}}}));
  const std::string run_id = core::new_uuid_v4();
  Json sent = request(run_id);
  sent["check_only"] = true;

  auto record = prepare_runtime_request(api_, run_id, sent);
  ASSERT_TRUE(record.has_value()) << record.error().message;
  EXPECT_EQ((*record)["command"], "CHECK_ONLY");
  EXPECT_EQ((*record)["ready"], false);
}

TEST_F(RuntimePrepare, ARecordBoundToSomethingElseIsRefused) {
  struct Case {
    const char* name;
    Json overlay;
    std::string_view refusal;
  };
  // The wrong values keep a valid form, such as 64 hex digits after "sha256:" or a real UUID, so
  // they are refused for not matching and not for their shape. The null hash shows that even an
  // empty list of observations must be bound. The last case is bound correctly but turns on a
  // pipeline where the request said false.
  const Case cases[] = {
      {"another snapshot", {{"snapshot_hash", "sha256:" + std::string(64, '0')}}, kRuntimeCommandBinding},
      {"another run", {{"run_id", core::new_uuid_v4()}}, kRuntimeCommandBinding},
      {"other facts", {{"facts_hash", "sha256:" + std::string(64, 'f')}}, kRuntimeFactsBinding},
      {"observations not hashed", {{"execution_observations_hash", nullptr}}, kRuntimeObservationsBinding},
      {"an unrequested pipeline", {{"operations", {kCppBuild}}, {"pipeline", true}}, kUnrequestedAutomation},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    service_.route(std::string(kRuntimePrepareRoute), fixture::runtime_prepare({.record = c.overlay}));
    const std::string run_id = core::new_uuid_v4();
    auto record = prepare_runtime_request(api_, run_id, request(run_id));
    ASSERT_FALSE(record.has_value());
    EXPECT_EQ(record.error().code, "INVALID_INPUT");
    // The service did receive this request; not_sent is the outcome a refused record carries, the
    // same as for a request that never left.
    EXPECT_EQ(record.error().outcome, "not_sent");
    EXPECT_EQ(record.error().message, c.refusal);
    EXPECT_EQ(active_requests(), 0u);
  }
}

TEST_F(RuntimePrepare, ACancelEndsTheWaitForTheService) {
  fixture::Reply hanging;
  // The service takes the request but does not begin its response, so the call can end by the
  // cancel alone.
  hanging.hang_before_head = true;
  service_.reply(std::string(kRuntimePrepareRoute), hanging);

  // The run start's own token, and a cancel of the request id from the page.
  const std::function<void(const std::string&, const core::CancellationToken&)> cancels[] = {
      [](const std::string&, const core::CancellationToken& token) { token.cancel(); },
      [this](const std::string& id, const core::CancellationToken&) {
        // The run id doubles as the request id in the Api's table, which is why the page can
        // cancel by it.
        ASSERT_TRUE(cancel_api_request(*api_, id).has_value());
      },
  };
  for (const auto& cancel : cancels) {
    // Requests pile up across the rounds: the first starts from 0, the second from 1. Waiting for
    // the count to move means the cancel hits a request already at the service.
    const std::size_t before = service_.requests().size();
    const std::string run_id = core::new_uuid_v4();
    core::CancellationToken token;
    // std::launch::async is needed: a deferred task would not start before get(), and the wait
    // below would never end. The references it captures stay valid because the future is declared
    // last and its destructor joins the task.
    auto pending = std::async(std::launch::async,
                              [&] { return prepare_runtime_request(api_, run_id, request(run_id), token); });
    while (service_.requests().size() == before) std::this_thread::sleep_for(5ms);
    cancel(run_id, token);
    auto record = pending.get();
    ASSERT_FALSE(record.has_value());
    EXPECT_EQ(record.error().code, "CANCELLED");
    EXPECT_EQ(active_requests(), 0u);
  }
}

TEST_F(RuntimePrepare, AnInadmissibleRequestIsNotSent) {
  // A working route is in place, so a request that slipped through would be answered and would
  // show in requests().
  service_.route(std::string(kRuntimePrepareRoute), fixture::runtime_prepare({}));
  // The run id is the one difference from the requests accepted above: "run-1" is not a UUID.
  auto record = prepare_runtime_request(api_, "run-1", request("run-1"));
  ASSERT_FALSE(record.has_value());
  EXPECT_EQ(record.error().code, "INVALID_INPUT");
  EXPECT_EQ(record.error().outcome, "not_sent");
  EXPECT_TRUE(service_.requests().empty());

  // A token fired before the start sends nothing either.
  core::CancellationToken fired;
  fired.cancel();
  const std::string run_id = core::new_uuid_v4();
  record = prepare_runtime_request(api_, run_id, request(run_id), fired);
  ASSERT_FALSE(record.has_value());
  // This run id is valid, so the code comes from the token and not from the admission check.
  EXPECT_EQ(record.error().code, "CANCELLED");
  EXPECT_TRUE(service_.requests().empty());
  EXPECT_EQ(active_requests(), 0u);
}

}  // namespace
}  // namespace kovra::app
