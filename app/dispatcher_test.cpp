/*
 * Checks the way of a page call from the command table through Dispatcher and run_command to the
 * text entries the page gets back. A Fixture wires a dispatcher to its own states, task pool and
 * application handle, and its Page records what goes over the link in place of a web view. Replies
 * are recorded as "[0,id,ok,value]" and channel messages as "[1,channel,{...}]", so most tests
 * compare whole strings, which fixes key order and entry order as well. Tests of Dispatcher go
 * through registered bodies and may have to wait for a task; those of RunCommand and CommandCall
 * build the call by hand and stay on the test's thread.
 */
#include "app/dispatcher.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <optional>
#include <set>
#include <stdexcept>
#include <thread>

#include "app/api/api.hpp"
#include "app/assembly.hpp"
#include "core/cancel.hpp"

namespace kovra::app {
namespace {

using platform::shell::make_invocation;
using platform::shell::make_recording_link;

// Records the exit code where the real handle would end the application, so a test can go on after
// an exit command. The vector has no lock: read it only once the command has answered.
struct RecordingApp final : AppHandle {
  std::vector<int> exits;
  void exit(int code) override { exits.push_back(code); }
  void emit(std::string_view, const core::Json&) override {}
  void hide_window() override {}
  std::optional<std::string> pick_folder(const std::string&, const core::CancellationToken&) override {
    return std::nullopt;
  }
};

// The page side as seen from native code: every entry sent, in order, and a signal when a
// reply went out.
struct Page {
  // Guards statements, because replies come from pool threads while the test thread reads.
  std::mutex mutex;
  std::vector<std::string> statements;
  // Stays set after the first reply until a test resets it, so it can't tell a second reply from
  // the first.
  core::Event replied;
  // The callback captures this and uses the three members above, so they are declared first and a
  // Page has to stay where it was built.
  std::shared_ptr<platform::shell::PageLink> link = make_recording_link([this](std::string_view s) {
    std::lock_guard lock(mutex);
    // Stored before the signal, so a thread woken by replied finds the entry in statements.
    statements.emplace_back(s);
    // Only a reply starts with "[0,"; a channel entry starts with "[1," and must not wake the
    // waiting test, since the command is still running then.
    if (s.starts_with("[0,")) replied.set();
  });
  // Returns a copy taken under the lock, so the caller can go through it while tasks add further
  // entries.
  std::vector<std::string> seen() {
    std::lock_guard lock(mutex);
    return statements;
  }
};

// The dispatcher keeps references to states, app and pool, so it is declared after them. The page
// is destroyed before the pool, and the link's callback points into it: a test that dispatches a
// task should have its reply before it returns.
struct Fixture {
  AppStates states;
  RecordingApp app;
  core::TaskPool pool;
  Dispatcher dispatcher{states, app, pool};
  Page page;

  // Sends one call and returns the entries the page received once it was answered.
  std::vector<std::string> call(const std::string& command, core::Json args = core::Json::object()) {
    // The call id is 7, so the reply reads "[0,7,...". The command must have a registered body, as
    // otherwise no reply comes to end the wait below.
    auto invocation = make_invocation(page.link, 7, command, std::move(args));
    EXPECT_TRUE(dispatcher.dispatch(invocation));
    // Returns at once if an earlier reply left the event set; reset it before a second call on the
    // same fixture. The list returned holds the entries of earlier calls too.
    page.replied.wait();
    return page.seen();
  }
};

TEST(CommandTable, HoldsTheFortyNineCommands) {
  std::set<std::string_view> names;
  int sync = 0;
  for (const auto& info : command_table()) {
    names.insert(info.name);
    // Ordered commands don't count as Sync here, which gives 18 - 5 = 13 below.
    sync += info.kind == CommandKind::Sync ? 1 : 0;
    // The bounds are tight: "app_info" has 8 characters and "check_runtime_requirements" has 26.
    EXPECT_GE(info.name.size(), 8u) << info.name;
    EXPECT_LE(info.name.size(), 26u) << info.name;
  }
  EXPECT_EQ(names.size(), 49u);
  // Eighteen are synchronous on the page's side; the five connection and key commands among them
  // run as tasks here because they wait for the Secret Service.
  EXPECT_EQ(sync, 13);
  const auto* start = find_command("start_runtime");
  ASSERT_NE(start, nullptr);
  // The comparison includes the order, because the table lists the keys in parameter order.
  EXPECT_EQ(start->args, (std::vector<std::string_view>{"runId", "projectId", "action", "args", "inputId",
                                                        "pipeline", "installDependencies", "onEvent"}));
}

TEST(Dispatcher, LeavesUnregisteredAndMisspeltNamesToTheShell) {
  Fixture f;
  register_commands(f.dispatcher);
  // Names must match exactly: another case, a trailing space or an empty name finds nothing.
  for (const char* name : {"probe_question", "App_info", "app_info ", "no_such_command", ""}) {
    auto invocation = make_invocation(f.page.link, 1, name, core::Json::object());
    EXPECT_FALSE(f.dispatcher.dispatch(invocation)) << '"' << name << '"';
    EXPECT_FALSE(invocation.reply.answered()) << '"' << name << '"';  // left to the shell
    // Plays the shell's part, which is to answer the call that dispatch turned down.
    invocation.reply.reject(core::Json(platform::shell::command_not_found_text(name)));
  }
  EXPECT_EQ(platform::shell::command_not_found_text("App_info"), "Command App_info not found");
}

TEST(Dispatcher, AppInfoAnswersAtOnceOnTheCallingThread) {
  Fixture f;
  register_commands(f.dispatcher);
  auto invocation = make_invocation(f.page.link, 3, "app_info", core::Json::object());
  ASSERT_TRUE(f.dispatcher.dispatch(invocation));
  // There is no wait before this on purpose: a reply sent from a task could still be outstanding
  // here.
  ASSERT_EQ(f.page.seen().size(), 1u);  // already answered when dispatch returned
  EXPECT_EQ(f.page.seen()[0],
            R"([0,3,true,{"smokeCheck":false,"apiSmoke":false,"healthSmoke":false,"runtimeSmoke":false,)"
            R"("runtimeCase":null,"soakSeconds":null,"name":"Kovra Desktop","version":"0.4.135",)"
            R"("host":"GTK WebKit","aiConnected":false}])");
}

TEST(Dispatcher, ConfirmAppExitRunsAsATaskAndEndsTheApplicationWithZero) {
  Fixture f;
  register_commands(f.dispatcher);
  auto seen = f.call("confirm_app_exit");
  EXPECT_EQ(seen, std::vector<std::string>{"[0,7,true,null]"});
  EXPECT_EQ(f.app.exits, std::vector<int>{0});
}

TEST(Dispatcher, PrepareAppExitLeavesTheApplicationUsable) {
  Fixture f;
  register_commands(f.dispatcher);
  EXPECT_EQ(f.call("prepare_app_exit"), std::vector<std::string>{"[0,7,true,null]"});
  EXPECT_TRUE(f.app.exits.empty());
  // Preparing must give the activity slot back, or the user couldn't save after an exit that was
  // not carried through.
  EXPECT_TRUE(begin_activity(f.states.activity, kActivitySave).has_value());
}

TEST(Dispatcher, ConnectionAndKeyCommandsTakeEffectInCallOrderOffTheCallingThread) {
  // The first call is slow (a keyring round trip); the later ones must not overtake it.
  Fixture f;
  std::mutex mutex;
  std::vector<std::string> done;
  core::Event first_may_finish;
  std::atomic<bool> ran_on_caller{false};
  const auto caller = std::this_thread::get_id();
  auto body = [&](std::string name, bool slow) {
    // name and slow are copied because they are parameters of the outer lambda and are gone when
    // the body runs; the rest is captured by reference and lives until the test ends.
    return [&, name, slow](CommandCall&) -> CommandResult {
      if (std::this_thread::get_id() == caller) ran_on_caller = true;
      if (slow) first_may_finish.wait();
      std::lock_guard lock(mutex);
      done.push_back(name);
      return core::OrderedJson(nullptr);
    };
  };
  const std::vector<std::string> calls = {"configure_connection", "save_provider_credential",
                                          "remove_provider_credential", "remove_credential", "api_status"};
  // Only the first body waits. The other four would finish at once if they were not queued behind
  // it.
  for (std::size_t i = 0; i < calls.size(); ++i) f.dispatcher.add(calls[i], body(calls[i], i == 0));
  for (const auto& name : calls) {
    auto invocation = make_invocation(f.page.link, 1, name, core::Json::object());
    ASSERT_TRUE(f.dispatcher.dispatch(invocation));
  }
  // Give calls that do not wait their turn the time to run ahead.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  {
    std::lock_guard lock(mutex);
    // Still empty while the first body is held: a later call that had run out of turn would have
    // left its name here.
    EXPECT_TRUE(done.empty());
  }
  first_may_finish.set();
  // Polls for up to 2000 * 5 ms = 10 s. The replied event is no use here, since it is set by the
  // first of the five replies.
  for (int i = 0; i < 2000 && f.page.seen().size() < calls.size(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(f.page.seen().size(), calls.size());
  std::lock_guard lock(mutex);
  EXPECT_EQ(done, calls);
  EXPECT_FALSE(ran_on_caller.load());
}

TEST(Dispatcher, ExitWaitsForTheActivitySlotToBeFreed) {
  // Another operation holds the slot when the exit starts; the exit answers only once it is freed.
  Fixture f;
  register_commands(f.dispatcher);
  // Held in an optional so that reset() below can free the slot in the middle of the test.
  std::optional<ActivityGuard> held = *begin_activity(f.states.activity, kActivitySave);
  auto invocation = make_invocation(f.page.link, 7, "confirm_app_exit", core::Json::object());
  ASSERT_TRUE(f.dispatcher.dispatch(invocation));
  EXPECT_FALSE(f.page.replied.is_set());
  // Destroys the guard and so frees the slot; the wait on the next line depends on it.
  held.reset();
  f.page.replied.wait();
  EXPECT_EQ(f.page.seen(), std::vector<std::string>{"[0,7,true,null]"});
}

TEST(RunCommand, TurnsEachFailureIntoTheCommandsOwnForm) {
  struct Case {
    const char* command;  // its failure form comes from the table
    CommandError error;
    std::string expected;
  };
  core::ApiError api = core::ApiError::create("RATE_LIMITED", "ช้าลงหน่อย", core::kOutcomeResponseReceived);
  api.status = 429;
  const core::ApiError unsent = core::ApiError::create("NETWORK", "ยังไม่ได้ส่งคำขอ", core::kOutcomeNotSent);
  core::ApiError refused = core::ApiError::create("INVALID_INPUT", "binding ไม่ตรง", core::kOutcomeNotSent);
  // The outcome stays "not_sent", but this body says that the service answered, which is enough to
  // make a TextUntilSent command send the record instead of the text.
  refused.body = core::Json{{"reach_diagnostic", {{"service_answered", true}}}};
  // The same error gives different replies by command: api becomes its bare message for
  // stop_runtime, but the full record with status 429 for cancel_api_request. A plain text is
  // wrapped in an INVALID_INPUT record for the latter, while InvalidArgs stays a text even there.
  const Case cases[] = {
      {"cancel_api_request", std::string("ข้อความ"),
       R"({"status":null,"code":"INVALID_INPUT","message":"ข้อความ","outcome":"not_sent","body":null})"},
      {"cancel_api_request", api,
       R"({"status":429,"code":"RATE_LIMITED","message":"ช้าลงหน่อย","outcome":"response_received","body":null})"},
      {"stop_runtime", api, R"("ช้าลงหน่อย")"},
      {"stop_runtime", std::string("หยุดไม่ได้"), R"("หยุดไม่ได้")"},
      // A runtime command that asks the service: a text until its request may have left, then the
      // record that says how far it got.
      {"start_runtime", std::string("Project changed"), R"("Project changed")"},
      {"runtime_ui_decision", unsent, R"("ยังไม่ได้ส่งคำขอ")"},
      {"runtime_ui_decision", api,
       R"({"status":429,"code":"RATE_LIMITED","message":"ช้าลงหน่อย","outcome":"response_received","body":null})"},
      {"check_runtime_requirements", refused,
       R"({"status":null,"code":"INVALID_INPUT","message":"binding ไม่ตรง","outcome":"not_sent",)"
       R"("body":{"reach_diagnostic":{"service_answered":true}}})"},
      {"cancel_api_request", InvalidArgs{"invalid args `requestId` for command `cancel_api_request`: x"},
       R"("invalid args `requestId` for command `cancel_api_request`: x")"},
  };
  for (const Case& c : cases) {
    // A fresh page for each case, so that the list compared below holds this case's reply alone.
    Page page;
    AppStates states;
    RecordingApp app;
    CommandCall call(*find_command(c.command), core::Json::object(), page.link, 1, states, app);
    // The invocation is made only for its reply object; the body gets its arguments from call.
    auto reply = make_invocation(page.link, 1, c.command, {}).reply;
    run_command([&](CommandCall&) -> CommandResult { return std::unexpected(c.error); }, call, reply);
    EXPECT_EQ(page.seen(), std::vector<std::string>{"[0,1,false," + c.expected + "]"}) << c.command;
  }
}

TEST(RunCommand, AnExceptionFromABodyIsAnsweredInTheFailureForm) {
  Page page;
  AppStates states;
  RecordingApp app;
  CommandCall call(*find_command("cancel_api_request"), core::Json::object(), page.link, 1, states, app);
  auto reply = make_invocation(page.link, 1, "cancel_api_request", {}).reply;
  run_command([](CommandCall&) -> CommandResult { throw std::runtime_error("boom"); }, call, reply);
  ASSERT_EQ(page.seen().size(), 1u);
  // Cuts the 11 characters of "[0,1,false," from the front and the closing "]" from the end, so an
  // entry of n characters leaves n - 12 of JSON to parse.
  auto answer = core::parse_json(page.seen()[0].substr(
      std::string("[0,1,false,").size(), page.seen()[0].size() - std::string("[0,1,false,").size() - 1));
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ((*answer)["code"], "INVALID_INPUT");
  // Looks for the exception's text within the message, so wording around it is allowed.
  EXPECT_NE((*answer)["message"].get<std::string>().find("boom"), std::string::npos);
}

TEST(CommandCall, DecodesArgumentsAndNamesTheKeyAndCommandWhenOneIsBad) {
  Page page;
  AppStates states;
  RecordingApp app;
  CommandCall call(*find_command("start_runtime"),
                   core::Json{{"runId", "r1"}, {"projectId", 5}, {"inputId", nullptr}, {"pipeline", true}},
                   page.link, 1, states, app);
  EXPECT_EQ(*call.arg<std::string>("runId"), "r1");
  EXPECT_EQ(call.arg<std::string>("projectId").error().text,
            "invalid args `projectId` for command `start_runtime`: expected a string");
  EXPECT_EQ(call.arg<std::string>("action").error().text,
            "invalid args `action` for command `start_runtime`: missing required key");
  // The star unwraps the expected, leaving the optional: an absent argument is a success holding
  // nullopt, not an error. This key is null and the next one is missing, and both read the same.
  EXPECT_EQ(*call.optional_arg<std::string>("inputId"), std::nullopt);
  EXPECT_EQ(*call.optional_arg<bool>("installDependencies"), std::nullopt);
  EXPECT_EQ(*call.optional_arg<bool>("pipeline"), std::optional<bool>(true));
  EXPECT_EQ(call.channel_arg("onEvent").error().text,
            "invalid args `onEvent` for command `start_runtime`: missing required key");
}

TEST(RunCommand, ChannelMessagesAndTheEndMarkerPrecedeTheAnswer) {
  Page page;
  AppStates states;
  RecordingApp app;
  CommandCall call(*find_command("api_post"), core::Json{{"onEvent", {{"__kovraChannel", 4}}}}, page.link, 1,
                   states, app);
  // The reply has id 2 and the channel id 4, so the two can't be mixed up in the entries below.
  auto reply = make_invocation(page.link, 2, "api_post", {}).reply;
  run_command(
      [](CommandCall& c) -> CommandResult {
        // The body never closes the channel. The end marker comes from run_command, takes the next
        // index (2, after messages 0 and 1) and goes out before the reply.
        auto channel = c.channel_arg("onEvent");
        if (!channel) return std::unexpected(CommandError(channel.error()));
        channel->send(core::Json{{"n", 1}});
        channel->send(core::Json{{"n", 2}});
        return core::OrderedJson("done");
      },
      call, reply);
  EXPECT_EQ(page.seen(),
            (std::vector<std::string>{R"([1,4,{"index":0,"message":{"n":1}}])",
                                      R"([1,4,{"index":1,"message":{"n":2}}])",
                                      R"([1,4,{"index":2,"end":true}])", R"([0,2,true,"done"])"}));
}

// Every argument the page may leave out, through the registered bodies: missing and null both read
// as absent, so the call goes on and fails for a reason of its own (no project is open), never over
// the argument; a value of the wrong type is still refused naming the key, which shows the body
// reached its decoding.
TEST(Dispatcher, OptionalArgumentsMayBeMissingOrNull) {
  Fixture f;
  f.states.api = *fixture_api_state("http://127.0.0.1:9");
  register_commands(f.dispatcher);
  const core::Json runtime_check = {
      {"projectId", "p"}, {"action", "build"}, {"args", core::Json::array()}, {"hasInput", false}};
  const core::Json run = {{"runId", "r"},
                          {"projectId", "p"},
                          {"action", "build"},
                          {"args", core::Json::array()},
                          {"onEvent", {{"__kovraChannel", 4}}}};
  struct Case {
    const char* command;
    const char* key;
    core::Json required;  // the other arguments, each valid
    // A value of a type the argument doesn't take; "yes", for instance, is not read as true.
    core::Json wrong;
  };
  const Case cases[] = {
      {"choose_generation", "effort", {{"profile", "x"}}, 5},
      {"check_saved_project", "preflight", {{"projectId", "p"}}, "yes"},
      {"check_runtime_requirements", "failureFacts", runtime_check, 5},
      {"check_runtime_requirements", "pipeline", runtime_check, "yes"},
      {"runtime_ui_decision", "runId", {{"projectId", "p"}}, 5},
      {"runtime_ui_decision", "outputComplete", {{"projectId", "p"}}, "yes"},
      {"start_runtime", "inputId", run, 5},
      {"start_runtime", "pipeline", run, "yes"},
      {"start_runtime", "installDependencies", run, "yes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.command) + " " + c.key);
    const CommandInfo* info = find_command(c.command);
    ASSERT_NE(info, nullptr);
    EXPECT_NE(std::ranges::find(info->args, std::string_view(c.key)), info->args.end());
    const std::string refused = "invalid args `" + std::string(c.key) + "` for command `" + c.command + "`";
    // Each of the nine cases runs three times: key left out, key set to null, key set to the wrong
    // type. That makes 27 calls on one fixture.
    for (const std::optional<core::Json>& value :
         {std::optional<core::Json>(), std::optional(core::Json(nullptr)), std::optional(c.wrong)}) {
      core::Json args = c.required;
      if (value) args[c.key] = *value;
      // Needed because the fixture is shared: with the event still set, call() would return before
      // this command had answered.
      f.page.replied.reset();
      const std::vector<std::string> seen = f.call(c.command, args);
      ASSERT_FALSE(seen.empty());
      // The list has grown with each call, and a channel's entries come before the reply, so the
      // last entry is this call's answer.
      const std::string& answer = seen.back();
      EXPECT_TRUE(answer.starts_with("[0,7,false,")) << answer;
      if (value && !value->is_null()) {
        EXPECT_NE(answer.find(refused), std::string::npos) << answer;
      } else {
        EXPECT_EQ(answer.find("invalid args"), std::string::npos) << answer;
      }
    }
  }
}

TEST(Dispatcher, RegistrationRefusesUnknownAndDuplicateNames) {
  Fixture f;
  // The fixture starts with no bodies registered, so the first add of "stop_runtime" succeeds and
  // only the repeat throws.
  auto body = [](CommandCall&) -> CommandResult { return core::OrderedJson(nullptr); };
  EXPECT_THROW(f.dispatcher.add("not_a_command", body), std::logic_error);
  f.dispatcher.add("stop_runtime", body);
  EXPECT_THROW(f.dispatcher.add("stop_runtime", body), std::logic_error);
}

}  // namespace
}  // namespace kovra::app
