// `check_saved_project` as the page reaches it: through the real dispatcher, with the loopback
// fixture service playing the service's "source_check" authority decision.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "app/assembly.hpp"
#include "app/dispatcher.hpp"
#include "app/plans/saved_project.hpp"
#include "app/runs/runtime.hpp"
#include "core/hash.hpp"
#include "tests/projectspace/harness.hpp"

namespace kovra::app {
namespace {

using platform::shell::make_invocation;
using platform::shell::make_recording_link;

// The tests send check_saved_project calls and judge them by two things: the reply text that the
// recording link captures, and the observations that the run state keeps for the project. SetUp
// starts the service, points the client at it and puts an opened project into the shared state;
// each test then installs a service script with route before its first call. A call is answered
// off the test's thread, so replies are kept by call id in a map under a mutex, and reply_to polls
// that map. Ids are chosen by the tests and must differ within one test.
struct QuietApp final : AppHandle {
  void exit(int) override {}
  void emit(std::string_view, const core::Json&) override {}
  void hide_window() override {}
  std::optional<std::string> pick_folder(const std::string&, const core::CancellationToken&) override {
    return std::nullopt;
  }
};

class SavedProjectWireTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(service.start());
    // The service is already running here, so the client is built with the origin it really
    // answers on.
    states.api = testing::api_for(service.origin());
    register_commands(dispatcher);
    project.write("src/app.py", "print(1)\n");
    // A second file that must not be sent: the first test expects src/app.py alone in the request
    // body.
    project.write("Cargo.lock", "# lock\n");
    auto space = runtime::open_project_root(project.root().string());
    ASSERT_TRUE(space);
    // The id is copied out before the space is moved into the shared state on the next line.
    project_id = space->id;
    **states.projects->space.lock() = std::move(*space);
  }

  void route(fixture::AuthorityScript script) {
    service.route(std::string(fixture::kAuthorityDecideRoute), fixture::authority_decide(std::move(script)));
  }

  // Sends one call; the reply arrives later through `reply_to`.
  void send(std::uint64_t id, core::Json args) {
    auto invocation = make_invocation(link, id, "check_saved_project", std::move(args));
    // A failed ASSERT leaves only this helper, not the test; call would then go on to reply_to and
    // wait out its deadline.
    ASSERT_TRUE(dispatcher.dispatch(invocation));
  }
  // Looks for the reply every 5 ms for up to 60 seconds. The lock is held for the lookup alone, so
  // the link can store a reply between two looks. On timeout the test is marked failed and gets an
  // empty string.
  std::string reply_to(std::uint64_t id) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
      {
        std::lock_guard lock(mutex);
        if (auto it = replies.find(id); it != replies.end()) return it->second;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ADD_FAILURE() << "call " << id << " was not answered";
    return {};
  }
  std::string call(std::uint64_t id, core::Json args) {
    send(id, std::move(args));
    return reply_to(id);
  }
  core::Json args(const std::string& id, bool preflight) {
    return core::Json{{"projectId", id}, {"preflight", preflight}};
  }

  // Returns a copy made under the lock, so a test can inspect it while calls still run. A project
  // without an entry gives an empty list.
  std::vector<core::Json> observations() {
    auto data = states.runs->lock();
    auto it = (*data)->observations.find(project_id);
    if (it == (*data)->observations.end()) return {};
    return {it->second.begin(), it->second.end()};
  }
  std::vector<std::string> statuses() {
    std::vector<std::string> out;
    // An observation without the field counts as an empty string instead of being skipped, so the
    // expected lists also fix how many observations there are.
    for (const auto& o : observations()) out.push_back(o.value("source_check_status", std::string()));
    return out;
  }

  fixture::FixtureService service;
  runtime::testing::TempProject project;
  std::string project_id;
  AppStates states;
  QuietApp app;
  core::TaskPool pool;
  // Members are built in declaration order, so states, app and pool have to stand above the
  // dispatcher that is built from them.
  Dispatcher dispatcher{states, app, pool};
  std::mutex mutex;
  std::map<std::uint64_t, std::string> replies;
  std::shared_ptr<platform::shell::PageLink> link = make_recording_link([this](std::string_view s) {
    if (!s.starts_with("[0,")) return;
    const std::string text(s);
    // The id lies between the second and third characters' prefix "[0," and the next comma: in
    // "[0,12,true,null]" the comma is at 5, so substr(3, 2) gives "12".
    const auto comma = text.find(',', 3);
    std::lock_guard lock(mutex);
    replies[std::stoull(text.substr(3, comma - 3))] = text;
  });
};

TEST_F(SavedProjectWireTest, ChecksTheSavedProjectAndRecordsPendingThenTheVerdict) {
  route({});
  const std::string reply = call(1, args(project_id, false));
  ASSERT_TRUE(reply.starts_with(R"([0,1,true,{)")) << reply;
  // Cuts the record out of the statement: "[0,1,true," is 10 characters and the closing bracket is
  // one more, hence size minus 11. This fits a one-digit id and a successful reply.
  const core::Json record = core::parse_json(reply.substr(10, reply.size() - 11)).value();
  EXPECT_EQ(record.at("command"), "SOURCE_CHECK_RESULT");
  EXPECT_EQ(record.at("status"), "PASSED");
  EXPECT_EQ(record.at("verification_source"), "SAVED_PROJECT");
  EXPECT_EQ(statuses(), (std::vector<std::string>{"PENDING", "PASSED"}));
  EXPECT_EQ(observations().back().at("after_snapshot_hash"), record.at("native_snapshot_hash"));

  // The service was asked once with kind "source_check", the lock file left out of the body.
  const auto sent = service.requests();
  ASSERT_EQ(sent.size(), 1u);
  const core::Json body = core::parse_json(sent[0].body).value();
  EXPECT_EQ(body.at("kind"), "source_check");
  EXPECT_EQ(body.at("project_id"), project_id);
  EXPECT_EQ(body.at("observations").at("files"),
            (core::Json::array({core::Json{{"content", "print(1)\n"}, {"uri", "src/app.py"}}})));
  // The slot is free again.
  EXPECT_TRUE(begin_activity(states.activity, "test"));
}

TEST_F(SavedProjectWireTest, PreflightOnlyAsksTheServiceAndRecordsNothing) {
  route({});
  const std::string reply = call(1, args(project_id, true));
  EXPECT_TRUE(reply.starts_with(R"([0,1,true,{)")) << reply;
  EXPECT_NE(reply.find(R"("verification_source":"SAVED_PROJECT")"), std::string::npos) << reply;
  EXPECT_TRUE(observations().empty());
  // The one request shows that the empty observation list does not come from a call that ended
  // early.
  EXPECT_EQ(service.requests().size(), 1u);
}

TEST_F(SavedProjectWireTest, AnotherProjectIdOrNoProjectIsProjectChangedBeforeAnythingIsSent) {
  route({});
  const std::string expected =
      R"(,false,{"status":null,"code":"INVALID_INPUT","message":"Project changed","outcome":"not_sent","body":null}])";
  EXPECT_EQ(call(1, args("project-" + std::string(64, '0'), false)), "[0,1" + expected);
  // With no project held, even the id that matched before is refused, and with the same error.
  states.projects->space.lock().value()->reset();
  EXPECT_EQ(call(2, args(project_id, false)), "[0,2" + expected);
  EXPECT_TRUE(service.requests().empty());
  EXPECT_TRUE(observations().empty());
}

TEST_F(SavedProjectWireTest, AStatusThatIsNotTextIsRefusedAfterThePendingObservation) {
  route({.decision = {{"status", 7}}});
  // A record whose status is not text is not a complete source check: refused by the check itself.
  const std::string refused = call(1, args(project_id, false));
  EXPECT_NE(refused.find("Server source validation response incomplete"), std::string::npos) << refused;
  EXPECT_EQ(statuses(), (std::vector<std::string>{"PENDING"}));
}

TEST_F(SavedProjectWireTest, ASecondCallWhileTheFirstWaitsIsRefusedWithTheBusyText) {
  core::Event entered;
  core::Event release;
  // The hook holds the service's reply back, which keeps the first call unfinished for as long as
  // the test needs.
  route({.before_reply = [&](const nlohmann::json&) {
    entered.set();
    release.wait();
  }});
  send(1, args(project_id, false));
  // Without this wait the second call could run before the first has reached the service, and the
  // wrong one might be refused.
  ASSERT_EQ(core::wait_any(core::CancellationToken(), entered, std::chrono::seconds(30)),
            core::WaitResult::Signalled);
  EXPECT_EQ(call(2, args(project_id, false)),
            R"([0,2,false,{"status":null,"code":"INVALID_INPUT","message":"กำลัง ตรวจ syntax )"
            R"(กรุณาหยุดหรือรอให้เสร็จก่อน ตรวจ syntax","outcome":"not_sent","body":null}])");
  release.set();
  EXPECT_TRUE(reply_to(1).starts_with(R"([0,1,true,{)"));
  // Two observations, both from the first call: the refused one added none.
  EXPECT_EQ(statuses(), (std::vector<std::string>{"PENDING", "PASSED"}));
}

// The refusal keeps its outcome ("not_sent": nothing was done with the answer), and its body says that
// the service answered, so the page does not tell of a check that was never sent.
TEST_F(SavedProjectWireTest, AnUnboundRecordIsRefusedAsAnsweredAndLeavesThePendingObservation) {
  route({.binding = fixture::AuthorityBinding::kWrongRequestHash});
  const std::string reply = call(1, args(project_id, false));
  EXPECT_EQ(reply,
            R"([0,1,false,{"status":null,"code":"INVALID_INPUT","message":"Server authority response )"
            R"(binding ไม่ตรง","outcome":"not_sent","body":{"reach_diagnostic":{"service_answered":true}}}])");
  EXPECT_EQ(statuses(), (std::vector<std::string>{"PENDING"}));
}

}  // namespace
}  // namespace kovra::app
