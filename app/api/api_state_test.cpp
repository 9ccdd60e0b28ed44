// The Api state without a keyring: construction, the fixture form, the broken lock, the exit
// checks and the status record's JSON form. Commands against a real keyring are in
// tests/credentials.
#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "app/api/api.hpp"
#include "app/api/credentials.hpp"
#include "core/cancel.hpp"
#include "core/ids.hpp"
#include "runtime/memory/store.hpp"

namespace kovra::app {
namespace {

// Changes HOME for the length of a scope and puts it back in the destructor, which also runs when
// a failed ASSERT leaves the test early. The environment belongs to the whole process, so no other
// thread should read or change it meanwhile.
class ScopedHome {
 public:
  // No value removes the variable, while an empty string sets it to nothing; the tests need both
  // states. The old value is copied first because the pointer from getenv may not survive the
  // change.
  explicit ScopedHome(std::optional<std::string> value) {
    if (const char* old = std::getenv("HOME")) old_ = old;
    if (value) {
      ::setenv("HOME", value->c_str(), 1);
    } else {
      ::unsetenv("HOME");
    }
  }
  ~ScopedHome() {
    if (old_) {
      ::setenv("HOME", old_->c_str(), 1);
    } else {
      ::unsetenv("HOME");
    }
  }

 private:
  // Empty when HOME was not set before, in which case the destructor removes the variable instead
  // of setting it to an empty string.
  std::optional<std::string> old_;
};

// Returns null after recording the failure, since an ASSERT cannot be used in a function that
// returns a value. Callers check the pointer before using it.
std::shared_ptr<Api> fixture_state() {
  auto state = fixture_api_state("http://127.0.0.1:9");
  EXPECT_TRUE(state.has_value());
  return state ? *state : nullptr;
}

// Leaves the Api lock broken, as a task failing while it holds the lock would.
void break_lock(Api& api) {
  try {
    auto inner = lock_api(api);
    ASSERT_TRUE(inner.has_value());
    // The guard is still alive here and is destroyed while the exception unwinds; that is what
    // makes later lock_api calls fail. A normal return would just release the lock.
    throw std::runtime_error("failure while holding the lock");
  } catch (const std::runtime_error&) {
  }
}

TEST(FixtureApiState, AcceptsOnlyPlainHttpOn127001WithAPort) {
  struct Case {
    std::string origin;
    std::string code;  // empty: accepted
    std::string message;
  };
  const Case cases[] = {
      {"http://127.0.0.1:8080", "", ""},
      {"http://127.0.0.1:8080/", "", ""},
      {"http://127.0.0.1:80", "INVALID_INPUT", "Fixture origin ต้องเป็น loopback"},  // default port dropped
      {"http://127.0.0.1", "INVALID_INPUT", "Fixture origin ต้องเป็น loopback"},
      {"http://localhost:8080", "INVALID_INPUT", "Fixture origin ต้องเป็น loopback"},
      {"http://[::1]:8080", "INVALID_INPUT", "Fixture origin ต้องเป็น loopback"},
      {"https://127.0.0.1:8443", "INVALID_INPUT", "Fixture origin ต้องเป็น loopback"},
      {"http://127.0.0.2:8080", "INVALID_ORIGIN", ""},  // the origin rule's own refusal
      {"not a url", "INVALID_ORIGIN", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.origin);
    auto got = fixture_api_state(c.origin);
    if (c.code.empty()) {
      ASSERT_TRUE(got.has_value()) << got.error().message;
      EXPECT_TRUE((*got)->fixture);
      // Without these two paths a fixture has no place on disk for settings or for memory.
      EXPECT_FALSE((*got)->settings_path.has_value());
      EXPECT_FALSE((*got)->local_store_root.has_value());
      auto inner = lock_api(**got);
      ASSERT_TRUE(inner.has_value());
      // Both accepted inputs, with and without the trailing slash, must give this same origin, and
      // the client must hold the same one as the settings.
      EXPECT_EQ((*inner)->settings.origin, "http://127.0.0.1:8080");
      EXPECT_EQ((*inner)->client.origin, "http://127.0.0.1:8080");
      EXPECT_EQ((*inner)->settings.provider_slots, default_provider_slots());
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().code, c.code);
      // Rows refused by the origin rule leave the message empty, and then only the code is
      // compared.
      if (!c.message.empty()) {
        EXPECT_EQ(got.error().message, c.message);
      }
      EXPECT_EQ(got.error().outcome, "not_sent");
    }
  }
}

TEST(LoadApiState, PlacesTheLocalStoreUnderHome) {
  {
    // The block restores HOME before the loop below sets its own values.
    ScopedHome home("/home/someone");
    // No file is there, so the settings are the defaults, while the path still makes the state ask
    // for a store below HOME.
    auto state = load_api_state(std::filesystem::path("/nonexistent/com.kovra.desktop/connection.json"));
    ASSERT_TRUE(state.has_value());
    EXPECT_EQ((*state)->local_store_root, std::filesystem::path("/home/someone/.evk/Reference"));
    EXPECT_FALSE((*state)->fixture);
    auto inner = lock_api(**state);
    ASSERT_TRUE(inner.has_value());
    EXPECT_EQ((*inner)->settings, default_settings());
    EXPECT_FALSE((*inner)->app_closing || (*inner)->settings_window_active);
    EXPECT_TRUE((*inner)->requests.empty());
  }
  // Unset, empty and relative are the three unusable forms. None gives an absolute folder to place
  // the store in.
  for (std::optional<std::string> bad : {std::optional<std::string>(), std::optional<std::string>(""),
                                         std::optional<std::string>("relative/home")}) {
    ScopedHome home(bad);
    auto state = load_api_state(std::filesystem::path("/nonexistent/connection.json"));
    ASSERT_FALSE(state.has_value());
    EXPECT_EQ(state.error().code, "INVALID_INPUT");
    EXPECT_EQ(state.error().message, "HOME ไม่พร้อมสำหรับ local memory");
    // Without a settings path HOME is not needed.
    auto no_path = load_api_state(std::nullopt);
    ASSERT_TRUE(no_path.has_value());
    EXPECT_FALSE((*no_path)->local_store_root.has_value());
  }
}

// A home behind a link (a /home that links to another disk): the memory store works there, while the
// folders it makes below the home still may not be links.
TEST(LoadApiState, AHomeBehindALinkHoldsAWorkingMemoryStore) {
  char pattern[] = "/tmp/kovra-linked-home-XXXXXX";
  ASSERT_NE(::mkdtemp(pattern), nullptr);
  const std::filesystem::path top = pattern;
  std::filesystem::create_directories(top / "disk" / "someone");
  // top/home is a link to top/disk, so top/home/someone and top/disk/someone are one folder.
  std::filesystem::create_directory_symlink(top / "disk", top / "home");
  {
    ScopedHome home((top / "home" / "someone").string());
    auto state = load_api_state(std::filesystem::path("/nonexistent/com.kovra.desktop/connection.json"));
    ASSERT_TRUE(state.has_value());
    ASSERT_TRUE((*state)->local_store_root.has_value());
    const std::filesystem::path root = *(*state)->local_store_root;
    // The root comes back with the link already resolved. This lets the store refuse links below
    // the home without tripping over the one in front of it.
    EXPECT_EQ(root, top / "disk" / "someone" / ".evk" / "Reference");
    const runtime::memory::MemoryLocation note{"ShortNote", "project-1", "note.json"};
    {
      // The inner block drops this guard before the root is locked a second time further down.
      auto guard = runtime::memory::lock_memory_root(root, core::CancellationToken());
      ASSERT_TRUE(guard.has_value()) << guard.error();
      // The write also creates the missing folders, including the root itself, which must exist
      // before a link can be placed in it below.
      ASSERT_TRUE(runtime::memory::write_memory_record(*guard, note, "{}",
                                                       runtime::memory::RecordKind::kReplaceable));
    }
    // Below the home the rule holds: a store folder that is a link is refused.
    std::filesystem::create_directory(top / "elsewhere");
    std::filesystem::create_directory_symlink(top / "elsewhere", root / "Routes");
    // Locking still succeeds with the link in place; the refusal comes when a path through
    // "Routes" is resolved.
    auto guard = runtime::memory::lock_memory_root(root, core::CancellationToken());
    ASSERT_TRUE(guard.has_value()) << guard.error();
    auto linked = runtime::memory::resolve_memory_path(*guard, {"Routes", "project-1", "r.json"});
    ASSERT_FALSE(linked.has_value());
    EXPECT_EQ(linked.error(), runtime::memory::kMsgDirLink);
  }
  std::filesystem::remove_all(top);
}

TEST(ApiStatusFixture, ReportsEveryKeyPresentWithoutTheKeyring) {
  auto api = fixture_state();
  ASSERT_TRUE(api);
  auto status = api_status(*api);
  ASSERT_TRUE(status.has_value()) << status.error().message;
  EXPECT_TRUE(status->kovra_key);
  EXPECT_TRUE(status->provider_key);
  // Provider and model are empty because the fixture starts from default settings, which name no
  // profile.
  EXPECT_EQ(status->provider, "");
  EXPECT_EQ(status->model, "");
  // Must stop the test on a mismatch, because the loop indexes both lists up to this size.
  ASSERT_EQ(status->providers.size(), kProviderIds.size());
  for (std::size_t i = 0; i < kProviderIds.size(); ++i) {
    EXPECT_EQ(status->providers[i].provider, kProviderIds[i]);
    EXPECT_TRUE(status->providers[i].configured);
    EXPECT_FALSE(status->providers[i].credential_issue.has_value());
  }
  EXPECT_TRUE(status->workspace_id.starts_with("desktop-"));
  // The prefix "desktop-" has 8 characters, so the rest from index 8 must be a UUID.
  EXPECT_TRUE(core::is_uuid(status->workspace_id.substr(8)));
  EXPECT_EQ(status->workspace_id, api->workspace_id);
  // The id is made once per state: asking again gives the same one.
  EXPECT_EQ(api_status(*api)->workspace_id, status->workspace_id);
  EXPECT_NE(fixture_state()->workspace_id, status->workspace_id);  // a new start, a new id
}

TEST(ApiStatusFixture, ChangesOfSettingsAndKeysAreRefused) {
  auto api = fixture_state();
  ASSERT_TRUE(api);
  const std::string both = "Fixture mode ไม่บันทึก settings หรือ credentials";
  const std::string keys_only = "Fixture mode ไม่บันทึก credentials";
  const KeyDialog never =
      [](const std::string&) -> std::expected<std::optional<core::SecretString>, core::ApiError> {
    ADD_FAILURE() << "the dialog must not open in fixture mode";
    return std::optional<core::SecretString>();
  };
  // The five calls run while this array is being filled, on one state, so a refusal must not leave
  // that state unusable for the next call. The settings passed are valid, so the refusal can only
  // come from fixture mode.
  const std::pair<std::expected<ApiStatus, core::ApiError>, std::string> cases[] = {
      {apply_connection_settings(*api, default_settings()), both},
      {prompt_credential(*api, Slot::kKovra, never), both},
      {remove_credential(*api, Slot::kKovra), both},
      {set_provider_credential(*api, "openai", core::SecretString(std::string_view("sk-proj-x"))), keys_only},
      {set_provider_credential(*api, "openai", std::nullopt), keys_only},
  };
  for (const auto& [got, message] : cases) {
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().code, "INVALID_INPUT");
    EXPECT_EQ(got.error().message, message);
  }
}

// Once broken, the lock stays broken for this state. Each call that can report an error gives the
// same message instead of working on data left half changed.
TEST(ApiLock, ABrokenLockTurnsEveryUseIntoNotReady) {
  auto api = fixture_state();
  ASSERT_TRUE(api);
  break_lock(*api);
  auto lock = lock_api(*api);
  ASSERT_FALSE(lock.has_value());
  EXPECT_EQ(lock.error().code, "INVALID_INPUT");
  EXPECT_EQ(lock.error().message, "API host ไม่พร้อมใช้งาน");
  EXPECT_EQ(lock.error().outcome, "not_sent");
  EXPECT_EQ(api_status(*api).error().message, "API host ไม่พร้อมใช้งาน");
  // The two exit functions return the bare message as their error, not an ApiError with a code.
  EXPECT_EQ(begin_app_exit(*api).error(), "API host ไม่พร้อมใช้งาน");
  EXPECT_EQ(api_is_idle(*api).error(), "API host ไม่พร้อมใช้งาน");
  // These two have no error to return, so they must cope with the broken lock quietly. The last
  // check shows that they do not repair it either.
  cancel_app_exit(*api);               // never fails
  release_settings_window_flag(*api);  // never fails
  EXPECT_FALSE(lock_api(*api).has_value());
}

TEST(ApiExit, ClosingFlagCancelsRequestsThatAllowItAndIdleWaitsForThem) {
  auto api = fixture_state();
  ASSERT_TRUE(api);
  EXPECT_EQ(api_is_idle(*api), true);
  // Copies of a token share their state, so cancelling the copy stored in the request can be seen
  // through this one.
  core::CancellationToken cancellable;
  core::CancellationToken kept;
  {
    // The block ends the guard before begin_app_exit is called, since that function takes the same
    // lock. The last member of each request decides its fate: true for "b" keeps it from being
    // cancelled.
    auto inner = lock_api(*api);
    ASSERT_TRUE(inner.has_value());
    (*inner)->requests["a"] = ActiveRequest{{}, {}, std::nullopt, cancellable, false};
    (*inner)->requests["b"] = ActiveRequest{{}, {}, std::nullopt, kept, true};
  }
  ASSERT_TRUE(begin_app_exit(*api).has_value());
  EXPECT_TRUE(cancellable.is_cancelled());
  EXPECT_FALSE(kept.is_cancelled());
  // While the closing flag is set, a second exit is refused, so two callers cannot both run the
  // closing steps.
  EXPECT_EQ(begin_app_exit(*api).error(), "กำลังเตรียมปิดแอปอยู่แล้ว");
  // Cancelling only asks a request to stop. It counts as work until its entry is removed, so the
  // app is not idle yet even though "a" is cancelled.
  EXPECT_EQ(api_is_idle(*api), false);
  {
    auto inner = lock_api(*api);
    (*inner)->requests.clear();
    (*inner)->settings_window_active = true;
  }
  EXPECT_EQ(api_is_idle(*api), false);  // an open key prompt is work too
  release_settings_window_flag(*api);
  EXPECT_EQ(api_is_idle(*api), true);
  // Takes back the closing flag, for an exit that does not go through, so that a later exit can
  // begin again.
  cancel_app_exit(*api);
  // The guard is a temporary that ends with this check, which leaves the lock free for the next
  // line.
  EXPECT_FALSE((*lock_api(*api))->app_closing);
  EXPECT_TRUE(begin_app_exit(*api).has_value());
}

// A missing issue leaves its member out instead of writing null, as the second provider shows. The
// generation mode is set because the settings part would otherwise leave that member out as well.
TEST(ApiStatusJson, WritesMembersInDeclaredOrderAndLeavesOutMissingIssues) {
  ApiStatus status;
  status.settings = default_settings();
  status.settings.generation_mode = "manual";
  status.provider = "zai_general";
  status.model = "glm-5.3-flash";
  status.kovra_key = true;
  status.provider_key = false;
  // Not a UUID: the serializer writes the id as it is and does not check its form.
  status.workspace_id = "desktop-x";
  status.active_requests = 2;
  status.providers = {{"anthropic", true, "issue text"}, {"openai", false, std::nullopt}};
  EXPECT_EQ(
      core::compact(serialize_api_status(status)),
      R"({"settings":{"origin":"https://api.kovra.invalid","profile":"","effort":"",)"
      R"("providerSlots":["anthropic","openai","zai_general","openrouter","deepseek","zai_coding","google"],)"
      R"("generationMode":"manual"},"provider":"zai_general","model":"glm-5.3-flash","kovraKey":true,)"
      R"("providerKey":false,"workspaceId":"desktop-x","activeRequests":2,"providers":[)"
      R"({"provider":"anthropic","configured":true,"credentialIssue":"issue text"},)"
      R"({"provider":"openai","configured":false}]})");
}

}  // namespace
}  // namespace kovra::app
