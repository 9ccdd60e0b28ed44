// The connection commands as the page reaches them through the dispatcher (fixture mode, no
// keyring): reply and failure forms, argument errors, the key pages, the setup step and the
// Api part of the ordered exit.
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/api/api.hpp"
#include "app/api/commands.hpp"
#include "app/assembly.hpp"
#include "app/dispatcher.hpp"
#include "app/no_app_test.hpp"
#include "app/shutdown.hpp"
#include "app/states.hpp"
#include "core/clock.hpp"

namespace kovra::app {
namespace {

using platform::shell::make_invocation;
using platform::shell::make_recording_link;

using testing::NoApp;

// Sends one call through the dispatcher and returns the page's reply statement.
struct CommandPage {
  // Members are built in the order of declaration, so these three must stay above the dispatcher,
  // whose initializer uses them.
  AppStates states;
  NoApp app;
  core::TaskPool pool;
  Dispatcher dispatcher{states, app, pool};
  std::mutex mutex;
  std::vector<std::string> statements;
  core::Event replied;
  // The callback may run on another thread than the test's, hence the lock. The statement is
  // stored before the event is set, so a woken caller finds its reply in the list.
  std::shared_ptr<platform::shell::PageLink> link = make_recording_link([this](std::string_view s) {
    std::lock_guard lock(mutex);
    statements.emplace_back(s);
    if (s.starts_with("[0,")) replied.set();
  });

  CommandPage() {
    // The fixture state is what makes the saving commands refuse, and the expected replies below
    // depend on that.
    states.api = *fixture_api_state("http://127.0.0.1:9");
    register_commands(dispatcher);
  }
  std::string call(const std::string& command, core::Json args) {
    {
      std::lock_guard lock(mutex);
      statements.clear();
    }
    // Must come before the dispatch: an event still set by the previous call would end the wait
    // before this call's reply is there.
    replied.reset();
    // The 5 is the call's number and comes back as the second element of each expected reply.
    auto invocation = make_invocation(link, 5, command, std::move(args));
    EXPECT_TRUE(dispatcher.dispatch(invocation));
    replied.wait();
    std::lock_guard lock(mutex);
    return statements.back();
  }
};

TEST(ApiCommandsDispatch, RepliesAndFailuresReachThePageInTheirForms) {
  CommandPage page;
  // Taken before any command runs, so the last check shows that the status still reports the same
  // id after all of them.
  const std::string workspace = page.states.api->workspace_id;
  struct Case {
    std::string command;
    core::Json args;
    std::string reply_prefix;  // the start of the page statement
  };
  // A bad argument is answered with a plain string, a refusal by the command itself with an object
  // that has a code. Only the start is compared, so the reason after "invalid args" is left open.
  // The settings in array form reach the fixture refusal, which shows that this form is read as
  // well.
  const Case cases[] = {
      {"api_status", core::Json::object(),
       R"([0,5,true,{"settings":{"origin":"http://127.0.0.1:9","profile":"","effort":"",)"},
      {"configure_connection",
       {{"settings", {{"origin", "https://a.example"}, {"profile", ""}, {"effort", ""}}}},
       R"([0,5,false,{"status":null,"code":"INVALID_INPUT","message":"Fixture mode ไม่บันทึก settings หรือ credentials")"},
      {"configure_connection",
       {{"settings", {"https://a.example", "", ""}}},
       R"([0,5,false,{"status":null,"code":"INVALID_INPUT","message":"Fixture mode ไม่บันทึก settings หรือ credentials")"},
      {"configure_connection",
       {{"settings", {{"origin", "https://a.example"}, {"theme", "dark"}}}},
       R"([0,5,false,"invalid args `settings` for command `configure_connection`: )"},
      {"configure_connection",
       {{"settings", "https://a.example"}},
       R"([0,5,false,"invalid args `settings` for command `configure_connection`: )"},
      {"configure_connection", core::Json::object(),
       R"([0,5,false,"invalid args `settings` for command `configure_connection`: )"},
      {"prompt_credential",
       {{"slot", "openai"}},
       R"([0,5,false,"invalid args `slot` for command `prompt_credential`: )"},
      {"prompt_credential",
       {{"slot", "kovra"}},
       R"([0,5,false,{"status":null,"code":"INVALID_INPUT","message":"Fixture mode ไม่บันทึก settings หรือ credentials")"},
      {"remove_credential",
       {{"slot", "provider"}},
       R"([0,5,false,{"status":null,"code":"INVALID_INPUT","message":"Fixture mode ไม่บันทึก settings หรือ credentials")"},
      {"save_provider_credential",
       {{"provider", "openai"}, {"key", "sk-proj-secret-text"}},
       R"([0,5,false,{"status":null,"code":"INVALID_INPUT","message":"Fixture mode ไม่บันทึก credentials")"},
      {"save_provider_credential",
       {{"provider", "openai"}},
       R"([0,5,false,"invalid args `key` for command `save_provider_credential`: )"},
      {"remove_provider_credential",
       {{"provider", "openai"}},
       R"([0,5,false,{"status":null,"code":"INVALID_INPUT","message":"Fixture mode ไม่บันทึก credentials")"},
      {"open_provider_key_page", {{"provider", "zai_coding"}}, "[0,5,true,null]"},
      {"open_provider_key_page",
       {{"provider", "kovra"}},
       R"([0,5,false,{"status":null,"code":"INVALID_INPUT","message":"Provider ไม่มีหน้าจัดการ API key")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command + " " + c.args.dump());
    const std::string reply = page.call(c.command, c.args);
    EXPECT_TRUE(reply.starts_with(c.reply_prefix)) << reply;
    // Checked for every case, though only one sends the key: neither a reply nor an error text may
    // repeat it.
    EXPECT_EQ(reply.find("sk-proj-secret-text"), std::string::npos);
    EXPECT_EQ(reply.find("fixture-"), std::string::npos);  // the placeholder keys never reach the page
  }
  EXPECT_NE(page.call("api_status", core::Json::object()).find(R"("workspaceId":")" + workspace + "\""),
            std::string::npos);
}

TEST(ProviderKeyPages, EveryProviderHasItsPageAndTheCodingSlotSharesOne) {
  // Goes through the id list itself, so a provider added there without a key page fails here.
  for (std::string_view provider : kProviderIds) {
    auto url = provider_key_page(provider);
    ASSERT_TRUE(url.has_value()) << provider;
    EXPECT_TRUE(url->starts_with("https://")) << *url;
  }
  EXPECT_EQ(provider_key_page("zai_coding"), provider_key_page("zai_general"));
  EXPECT_TRUE(provider_key_page("anthropic")->ends_with("/settings/keys?ws=default"));
  EXPECT_TRUE(provider_key_page("google")->ends_with("/apikey"));
  EXPECT_FALSE(provider_key_page("kovra").has_value());
  // Differs from a known id only by its capital letter, so the lookup has to be case-sensitive.
  EXPECT_FALSE(provider_key_page("Google").has_value());

  // Outside fixture mode the page goes to the browser; a browser that cannot start is reported.
  auto api = *load_api_state(std::nullopt);
  std::vector<std::string> opened;
  // Stands in for the browser: it notes the address and reports a successful start, so the test
  // opens nothing.
  auto record = [&opened](const std::string& url) {
    opened.push_back(url);
    return true;
  };
  ASSERT_TRUE(open_provider_key_page(*api, "deepseek", record).has_value());
  // Compares the whole list, so a second opening would fail as well as a wrong address.
  EXPECT_EQ(opened, std::vector<std::string>{*provider_key_page("deepseek")});
  auto failed = open_provider_key_page(*api, "deepseek", [](const std::string&) { return false; });
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message, "เปิดหน้าจัดการ API key ไม่สำเร็จ");
}

TEST(ApiSetup, BuildsTheStateOnceFromTheConfigFolderOrTheFixtureOrigin) {
  // mkdtemp writes the chosen name over the X's, so this has to be a writable array and not a
  // pointer to a literal.
  char pattern[] = "/tmp/kovra-setup-XXXXXX";
  ASSERT_NE(::mkdtemp(pattern), nullptr);
  // Both variables are set to places below this folder before the first setup, so the paths
  // checked next come from it and not from the real home.
  const std::filesystem::path root = pattern;
  ::setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
  ::setenv("HOME", root.c_str(), 1);

  AppStates normal;
  ASSERT_TRUE(setup_api_state(normal).has_value());
  ASSERT_TRUE(normal.api);
  EXPECT_EQ(normal.api->settings_path, root / "config" / "com.kovra.desktop" / "connection.json");
  EXPECT_EQ(normal.api->local_store_root, root / ".evk" / "Reference");
  EXPECT_FALSE(std::filesystem::exists(root / "config"));  // nothing is written at start
  // Shared pointers compare by address, so the check after the second call would notice even an
  // equal state put in place of the first.
  const auto first = normal.api;
  ASSERT_TRUE(setup_api_state(normal).has_value());
  EXPECT_EQ(normal.api, first);  // a second state is dropped

  AppStates fixture;
  fixture.smoke.fixture_origin = "http://127.0.0.1:4010";
  ASSERT_TRUE(setup_api_state(fixture).has_value());
  EXPECT_TRUE(fixture.api->fixture);

  // Each origin departs from the accepted form in one way: another loopback address, a host name
  // instead of the address, and port 80.
  for (const char* bad : {"http://127.0.0.2:4010", "http://localhost:4010", "http://127.0.0.1:80"}) {
    // A fresh state for each origin, since setup keeps a state that is already there. After the
    // refusal the pointer must still be null.
    AppStates refused;
    refused.smoke.fixture_origin = bad;
    auto got = setup_api_state(refused);
    ASSERT_FALSE(got.has_value()) << bad;
    EXPECT_EQ(got.error(), "API initialization failed");
    EXPECT_FALSE(refused.api);
  }
  std::filesystem::remove_all(root);
}

TEST(ApiExitStep, TheExitWaitsForRequestsAndTheKeyPrompt) {
  AppStates states;
  states.api = *fixture_api_state("http://127.0.0.1:9");
  // The table receives a copy of this token. The check after the exit looks at this one, so it
  // also relies on copies sharing their cancelled state.
  core::CancellationToken request_token;
  (*lock_api(*states.api))->requests["r1"] = ActiveRequest{{}, {}, std::nullopt, request_token, false};

  // Time moves only when the sleep callback advances this clock, so the waits below take no real
  // time.
  core::ManualClock clock;
  int sleeps = 0;
  ExitTiming timing{clock, [&](std::chrono::milliseconds d) {
                      clock.advance(d);
                      // The request leaves the table after its token fired.
                      if (++sleeps == 3) (*lock_api(*states.api))->requests.clear();
                    }};
  auto steps = exit_steps(states);
  ASSERT_FALSE(steps.empty());
  auto guard = run_exit_procedure(steps, states.activity, timing);
  ASSERT_TRUE(guard.has_value()) << guard.error();
  EXPECT_TRUE(request_token.is_cancelled());
  // The request leaves the table during the third sleep. Exactly three sleeps show that the exit
  // went on waiting while the entry was there and stopped at the first look after it was gone.
  EXPECT_EQ(sleeps, 3);
  EXPECT_TRUE((*lock_api(*states.api))->app_closing);  // stays set on success
  // A second exit while the first holds the flags is refused at once.
  auto second_steps = exit_steps(states);
  // Runs while the first guard is still alive and app_closing is set; a separate list of steps
  // over the same states does not get round that.
  auto second = run_exit_procedure(second_steps, states.activity, timing);
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error(), "กำลังเตรียมปิดแอปอยู่แล้ว");
  // Success leaves the flags set, so they have to be cleared here before the same steps can run
  // again below.
  reopen_all(steps);
  EXPECT_FALSE((*lock_api(*states.api))->app_closing);

  // An open key prompt that never closes: the wait runs out and the flag is cleared again.
  (*lock_api(*states.api))->settings_window_active = true;
  // This callback only advances the clock and never closes the prompt, so nothing but the time
  // limit can end the run.
  ExitTiming quick{clock, [&](std::chrono::milliseconds d) { clock.advance(d); }};
  auto timed_out = run_exit_procedure(steps, states.activity, quick);
  ASSERT_FALSE(timed_out.has_value());
  EXPECT_EQ(timed_out.error(), std::string(kWorkStillRunning));
  // Unlike the successful exit, the failed one clears the flag itself, with no call to reopen_all.
  EXPECT_FALSE((*lock_api(*states.api))->app_closing);
}

}  // namespace
}  // namespace kovra::app

namespace kovra::app {
namespace {

TEST(CommandCallArguments, AKeyArgumentCanBeWipedWhereTheCallKeepsIt) {
  AppStates states;
  NoApp app;
  auto link = make_recording_link([](std::string_view) {});
  CommandCall call(*find_command("save_provider_credential"),
                   core::Json{{"provider", "openai"}, {"key", "sk-proj-wipe-me"}, {"n", 1}}, link, 0, states,
                   app);
  // Refers to the string inside the call's own arguments, not to a copy; wiping a copy would prove
  // nothing about what the call keeps.
  const std::string* stored = &call.raw_args()["key"].get_ref<const std::string&>();
  const char* bytes = stored->data();
  // Saved before the wipe, because the string is empty afterwards and its own size would make the
  // comparison cover no bytes. Here it covers the 15 characters of the key.
  const std::size_t length = stored->size();
  call.wipe_string_arg("key");
  call.wipe_string_arg("n");        // not a string: left alone
  call.wipe_string_arg("missing");  // nothing to do
  // The member stays in the arguments as an empty string; it is not removed.
  EXPECT_EQ(call.raw_args()["key"], "");
  EXPECT_EQ(std::string(bytes, length), std::string(length, '\0'));  // the storage itself is zeroed
  EXPECT_EQ(call.raw_args()["provider"], "openai");
  EXPECT_EQ(call.raw_args()["n"], 1);
}

}  // namespace
}  // namespace kovra::app
