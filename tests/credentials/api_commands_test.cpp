// The connection and key commands against a real keyring and a real settings folder: status,
// configure, remove, save and prompt, their busy and refusal paths, and that no key text ever
// leaves through a reply, an error, the standard error stream or a file of the config folder.
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/api/api.hpp"
#include "app/api/credentials.hpp"
#include "app/assembly.hpp"
#include "app/dispatcher.hpp"
#include "app/states.hpp"
#include "platform/secrets/secrets.hpp"

namespace kovra::app {
namespace {

namespace fs = std::filesystem;
using core::ApiError;
using core::SecretString;
using DialogResult = std::expected<std::optional<SecretString>, ApiError>;

class ApiCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/kovra-commands-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    root_ = pattern;
    // Every test has an origin of its own, so keys of one test are never seen by another even
    // when all run in one keyring session.
    origin_ = "https://" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) +
              ".example";
    for (char& c : origin_) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    write_settings(R"({"origin":")" + origin_ + R"(","profile":"","effort":""})");
    auto state = load_api_state(settings_path());
    ASSERT_TRUE(state.has_value()) << state.error().message;
    api_ = *state;
  }
  void TearDown() override { fs::remove_all(root_); }

  fs::path folder() const { return root_ / "config" / "com.kovra.desktop"; }
  fs::path settings_path() const { return folder() / "connection.json"; }
  void write_settings(const std::string& text) {
    fs::create_directories(folder());
    std::ofstream(settings_path(), std::ios::binary) << text;
  }
  std::string read_settings() const {
    std::ifstream in(settings_path(), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  Settings current() { return (*lock_api(*api_))->settings; }
  std::string target(std::string_view slot) { return *credential_target(current(), slot); }
  void store(std::string_view slot, std::string_view key) {
    ASSERT_TRUE(write_credential(target(slot), SecretString(key)).has_value());
  }
  bool stored(std::string_view slot) { return read_credential(target(slot))->has_value(); }
  void add_request(const std::string& id) { (*lock_api(*api_))->requests[id] = ActiveRequest{}; }
  void put_web_entry() { (*lock_api(*api_))->web.evidence_records["e1"] = runtime::web::WebRecord{}; }
  bool web_empty() {
    auto inner = lock_api(*api_);
    const WebCache& web = (*inner)->web;
    return web.evidence_records.empty() && web.drafts.empty() && web.cached.empty();
  }
  bool window_flag() { return (*lock_api(*api_))->settings_window_active; }
  Settings with_profile(std::string profile, std::string effort) {
    Settings s = current();
    s.profile = std::move(profile);
    s.effort = std::move(effort);
    return s;
  }

  fs::path root_;
  std::string origin_;
  std::shared_ptr<Api> api_;
};

void expect_error(const std::expected<ApiStatus, ApiError>& got, std::string_view code,
                  std::string_view message) {
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().code, code);
  EXPECT_EQ(got.error().message, message);
  EXPECT_EQ(got.error().outcome, "not_sent");
}

TEST_F(ApiCommands, StatusWithoutKeysOrProfile) {
  auto status = api_status(*api_);
  ASSERT_TRUE(status.has_value()) << status.error().message;
  EXPECT_EQ(status->settings.origin, origin_);
  EXPECT_EQ(status->settings.provider_slots, default_provider_slots());
  EXPECT_EQ(status->provider, "");
  EXPECT_EQ(status->model, "");
  EXPECT_FALSE(status->kovra_key);
  EXPECT_FALSE(status->provider_key);
  EXPECT_EQ(status->active_requests, 0u);
  for (const ProviderStatus& p : status->providers) {
    EXPECT_FALSE(p.configured) << p.provider;
    EXPECT_FALSE(p.credential_issue.has_value());
  }
}

TEST_F(ApiCommands, StatusReportsStoredKeysAndKeyIssues) {
  ASSERT_TRUE(apply_connection_settings(*api_, with_profile("claude", "high")).has_value());
  store("kovra", "kovra-key-abc");
  store("openai", "sk-proj-abc");
  // Stored by some other way than the commands, which refuse it: the status flags it.
  store("anthropic", "sk-ant-oat01-abc");
  add_request("r1");
  auto status = api_status(*api_);
  ASSERT_TRUE(status.has_value()) << status.error().message;
  EXPECT_EQ(status->provider, "anthropic");
  EXPECT_EQ(status->model, "claude-sonnet-5");
  EXPECT_TRUE(status->kovra_key);
  EXPECT_TRUE(status->provider_key);  // no type check for this flag
  EXPECT_EQ(status->active_requests, 1u);
  const core::OrderedJson json = serialize_api_status(*status);
  const auto& rows = json["providers"];
  EXPECT_EQ(rows[0]["provider"], "anthropic");
  EXPECT_EQ(rows[0]["configured"], true);
  EXPECT_EQ(rows[0]["credentialIssue"],
            "Anthropic โดยตรงต้องใช้ API key จาก Claude Console; token ของ Claude Code ใช้แทนไม่ได้");
  EXPECT_EQ(rows[1]["configured"], true);
  EXPECT_FALSE(rows[1].contains("credentialIssue"));
  EXPECT_EQ(rows[2]["configured"], false);

  // A stored value outside the read rule makes the whole status fail.
  ASSERT_TRUE(platform::secrets::store_secret(target("google"), kCredentialUser, "x",
                                              SecretString(std::string(5121, 'k')))
                  .has_value());
  expect_error(api_status(*api_), "CREDENTIAL_FORMAT", "Secret Service keyring ไม่พร้อมใช้งาน");
}

TEST_F(ApiCommands, ConfigureSavesSwitchesClientAndBindsKeysToTheOrigin) {
  store("kovra", "kovra-key-abc");
  (*lock_api(*api_))->rollover_handoffs["project-x"] = PendingHandoff{};
  const api::HttpClientHandle old_client = (*lock_api(*api_))->client.standard_client;
  Settings next = with_profile("zai", "low");
  next.origin = "HTTPS://Other-" + origin_.substr(8) + ":443/";
  next.provider_slots = {"openai", "anthropic", "zai_general"};
  auto status = apply_connection_settings(*api_, next);
  ASSERT_TRUE(status.has_value()) << status.error().message;
  const std::string normalized = "https://other-" + origin_.substr(8);
  EXPECT_EQ(status->settings.origin, normalized);
  EXPECT_EQ(status->settings.provider_slots,
            (std::vector<std::string>{"openai", "anthropic", "zai_general", "openrouter", "deepseek",
                                      "zai_coding", "google"}));
  EXPECT_FALSE(status->kovra_key);  // the key belongs to the old origin
  EXPECT_EQ(read_settings(), settings_to_file_text(status->settings));
  auto inner = lock_api(*api_);
  EXPECT_EQ((*inner)->client.origin, normalized);
  EXPECT_NE((*inner)->client.standard_client, old_client);
  EXPECT_TRUE((*inner)->rollover_handoffs.empty());
}

TEST_F(ApiCommands, ConfigureWithUnchangedSettingsStillRewritesTheFile) {
  write_settings("  " + read_settings());  // same settings, other bytes
  const api::HttpClientHandle old_client = (*lock_api(*api_))->client.standard_client;
  ASSERT_TRUE(apply_connection_settings(*api_, current()).has_value());
  EXPECT_EQ(read_settings(), settings_to_file_text(current()));
  EXPECT_NE((*lock_api(*api_))->client.standard_client, old_client);
}

TEST_F(ApiCommands, ConfigureRefusalsLeaveFileAndSettingsUnchanged) {
  const std::string before = read_settings();
  const Settings settings_before = current();
  add_request("r1");
  expect_error(apply_connection_settings(*api_, with_profile("zai", "low")), "INVALID_INPUT",
               "รอหรือยกเลิกงานก่อนเปลี่ยนการเชื่อมต่อ");
  (*lock_api(*api_))->requests.clear();
  expect_error(apply_connection_settings(*api_, with_profile("zai", "medium")), "INVALID_INPUT",
               "Effort ไม่อยู่ใน profile");
  Settings bad_mode = current();
  bad_mode.generation_mode = "auto";
  expect_error(apply_connection_settings(*api_, bad_mode), "INVALID_INPUT", "Server generation mode ไม่ถูกต้อง");
  EXPECT_EQ(read_settings(), before);
  EXPECT_EQ(current(), settings_before);

  // The origin rule runs before the lock is taken: a broken lock does not hide its error.
  try {
    auto inner = lock_api(*api_);
    throw std::runtime_error("fail while holding the lock");
  } catch (const std::runtime_error&) {
  }
  Settings bad_origin = settings_before;
  bad_origin.origin = "http://example.com";
  auto refused = apply_connection_settings(*api_, bad_origin);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().code, "INVALID_ORIGIN");
  expect_error(apply_connection_settings(*api_, settings_before), "INVALID_INPUT", "API host ไม่พร้อมใช้งาน");
}

TEST_F(ApiCommands, RemoveCredentialDeletesTheSlotKeyAndEmptiesTheWebState) {
  ASSERT_TRUE(apply_connection_settings(*api_, with_profile("deepseek-pro", "high")).has_value());
  store("kovra", "kovra-key-abc");
  store("deepseek", "deepseek-key");
  put_web_entry();
  auto removed = remove_credential(*api_, Slot::kProvider);
  ASSERT_TRUE(removed.has_value()) << removed.error().message;
  EXPECT_FALSE(removed->provider_key);
  EXPECT_TRUE(removed->kovra_key);
  EXPECT_TRUE(web_empty());
  EXPECT_FALSE(window_flag());
  ASSERT_TRUE(remove_credential(*api_, Slot::kKovra).has_value());
  EXPECT_FALSE(stored("kovra"));
  EXPECT_TRUE(remove_credential(*api_, Slot::kKovra).has_value());  // nothing stored: still fine
}

TEST_F(ApiCommands, ProviderSlotNeedsAProfile) {
  expect_error(remove_credential(*api_, Slot::kProvider), "INVALID_INPUT", "Profile ไม่รองรับ");
  EXPECT_FALSE(window_flag());
  const KeyDialog dialog = [](const std::string&) -> DialogResult {
    ADD_FAILURE() << "no dialog without a target";
    return std::optional<SecretString>();
  };
  expect_error(prompt_credential(*api_, Slot::kProvider, dialog), "INVALID_INPUT", "Profile ไม่รองรับ");
  EXPECT_FALSE(window_flag());
}

TEST_F(ApiCommands, SaveAndRemoveProviderCredential) {
  put_web_entry();
  auto saved = set_provider_credential(*api_, "openrouter", SecretString(std::string_view("sk-or-v1-abc")));
  ASSERT_TRUE(saved.has_value()) << saved.error().message;
  EXPECT_TRUE(saved->providers[3].configured);
  EXPECT_EQ((*read_credential(target("openrouter")))->expose(), "sk-or-v1-abc");
  EXPECT_TRUE(web_empty());
  EXPECT_FALSE(window_flag());

  put_web_entry();
  auto removed = set_provider_credential(*api_, "openrouter", std::nullopt);
  ASSERT_TRUE(removed.has_value());
  EXPECT_FALSE(removed->providers[3].configured);
  EXPECT_TRUE(web_empty());
  EXPECT_TRUE(set_provider_credential(*api_, "google", std::nullopt).has_value());  // none stored
}

TEST_F(ApiCommands, SaveProviderCredentialRefusals) {
  const std::string mismatch = "Key นี้เป็นของ OpenAI แต่บันทึกในช่องผู้ให้บริการอื่น กรุณาใช้ API key ของผู้ให้บริการที่เลือก";
  struct Case {
    std::string provider;
    std::optional<std::string> key;
    std::string code;
    std::string message;
  };
  const Case cases[] = {
      {"kovra", "kovra-key", "INVALID_INPUT", "ใช้หน้าต่างตั้ง Kovra key"},
      {"kovra", std::nullopt, "INVALID_INPUT", "ใช้หน้าต่างตั้ง Kovra key"},
      {"mistral", "key", "INVALID_INPUT", "Provider ไม่รองรับ"},
      {"mistral", std::nullopt, "INVALID_INPUT", "Provider ไม่รองรับ"},
      {"deepseek", "sk-proj-abc", "PROVIDER_KEY_MISMATCH", mismatch},
      {"deepseek", "", "CREDENTIAL_FORMAT", "Key ต้องเป็น ASCII ไม่มีช่องว่าง และไม่เกิน 5120 bytes"},
      {"deepseek", "key with space", "CREDENTIAL_FORMAT", "Key ต้องเป็น ASCII ไม่มีช่องว่าง และไม่เกิน 5120 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.provider + " " + c.key.value_or("(remove)"));
    put_web_entry();
    std::optional<SecretString> key;
    if (c.key) key.emplace(std::string_view(*c.key));
    expect_error(set_provider_credential(*api_, c.provider, key), c.code, c.message);
    EXPECT_FALSE(web_empty());
    EXPECT_FALSE(window_flag());
  }
  EXPECT_FALSE(stored("deepseek"));
}

TEST_F(ApiCommands, BusyStateRefusesEveryChange) {
  const KeyDialog dialog = [](const std::string&) -> DialogResult { return std::optional<SecretString>(); };
  for (bool prompt_open : {false, true}) {
    SCOPED_TRACE(prompt_open ? "key prompt open" : "request in flight");
    {
      auto inner = lock_api(*api_);
      (*inner)->requests.clear();
      (*inner)->settings_window_active = prompt_open;
    }
    if (!prompt_open) add_request("r1");
    expect_error(prompt_credential(*api_, Slot::kKovra, dialog), "INVALID_INPUT", "รอหรือยกเลิกงานก่อนตั้ง key");
    expect_error(remove_credential(*api_, Slot::kKovra), "INVALID_INPUT", "รอหรือยกเลิกงานก่อนลบ key");
    expect_error(set_provider_credential(*api_, "openai", SecretString(std::string_view("k"))),
                 "INVALID_INPUT", "รอหรือยกเลิกงานก่อนเปลี่ยน key");
    expect_error(set_provider_credential(*api_, "openai", std::nullopt), "INVALID_INPUT",
                 "รอหรือยกเลิกงานก่อนเปลี่ยน key");
    expect_error(apply_connection_settings(*api_, current()), "INVALID_INPUT",
                 "รอหรือยกเลิกงานก่อนเปลี่ยนการเชื่อมต่อ");
    // A refusal never takes over or clears someone else's mark.
    EXPECT_EQ(window_flag(), prompt_open);
  }
}

TEST_F(ApiCommands, PromptStoresTheTypedKeyAndBlocksOtherChangesWhileOpen) {
  ASSERT_TRUE(apply_connection_settings(*api_, with_profile("claude", "high")).has_value());
  put_web_entry();
  std::vector<std::string> labels;
  const KeyDialog dialog = [&](const std::string& label) -> DialogResult {
    labels.push_back(label);
    // While the dialog is open, the other commands and the exit see the mark.
    EXPECT_TRUE(window_flag());
    EXPECT_EQ(api_is_idle(*api_), false);
    expect_error(prompt_credential(*api_, Slot::kKovra, {}), "INVALID_INPUT", "รอหรือยกเลิกงานก่อนตั้ง key");
    expect_error(remove_credential(*api_, Slot::kKovra), "INVALID_INPUT", "รอหรือยกเลิกงานก่อนลบ key");
    expect_error(set_provider_credential(*api_, "openai", SecretString(std::string_view("k"))),
                 "INVALID_INPUT", "รอหรือยกเลิกงานก่อนเปลี่ยน key");
    expect_error(apply_connection_settings(*api_, current()), "INVALID_INPUT",
                 "รอหรือยกเลิกงานก่อนเปลี่ยนการเชื่อมต่อ");
    return std::optional<SecretString>(SecretString(std::string_view("sk-ant-api03-typed")));
  };
  auto status = prompt_credential(*api_, Slot::kProvider, dialog);
  ASSERT_TRUE(status.has_value()) << status.error().message;
  EXPECT_EQ(labels, std::vector<std::string>{origin_ + " · anthropic"});
  EXPECT_TRUE(status->provider_key);
  EXPECT_EQ((*read_credential(target("anthropic")))->expose(), "sk-ant-api03-typed");
  EXPECT_TRUE(web_empty());
  EXPECT_FALSE(window_flag());
  EXPECT_EQ(api_is_idle(*api_), true);
}

TEST_F(ApiCommands, PromptCancelledOrFailedStoresNothing) {
  ASSERT_TRUE(apply_connection_settings(*api_, with_profile("claude", "high")).has_value());
  struct Case {
    Slot slot;
    DialogResult dialog;
    std::string code;  // empty: a status comes back
  };
  std::vector<Case> cases;
  cases.push_back({Slot::kKovra, std::optional<SecretString>(), ""});
  cases.push_back({Slot::kKovra,
                   std::unexpected(ApiError::create("CREDENTIAL_PROMPT", "Native credential dialog ไม่สำเร็จ",
                                                    core::kOutcomeNotSent)),
                   "CREDENTIAL_PROMPT"});
  cases.push_back({Slot::kProvider, std::optional<SecretString>(SecretString(std::string_view("AIzaSyx"))),
                   "PROVIDER_KEY_MISMATCH"});
  cases.push_back({Slot::kKovra, std::optional<SecretString>(SecretString(std::string_view("has space"))),
                   "CREDENTIAL_FORMAT"});
  for (Case& c : cases) {
    SCOPED_TRACE(c.code);
    put_web_entry();
    std::vector<std::string> labels;
    const KeyDialog dialog = [&](const std::string& label) -> DialogResult {
      labels.push_back(label);
      if (!c.dialog) return std::unexpected(c.dialog.error());
      if (!*c.dialog) return std::optional<SecretString>();
      return std::optional<SecretString>((**c.dialog).clone());
    };
    auto got = prompt_credential(*api_, c.slot, dialog);
    if (c.code.empty()) {
      ASSERT_TRUE(got.has_value());
      EXPECT_EQ(labels, std::vector<std::string>{origin_ + " · Kovra API"});
      EXPECT_TRUE(web_empty());  // a cancelled prompt still resets the web state
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().code, c.code);
    }
    EXPECT_FALSE(window_flag());
    EXPECT_FALSE(stored("kovra"));
    EXPECT_FALSE(stored("anthropic"));
  }
}

// Every byte a command could let out, searched for the key.
class NoKeyLeaves : public ApiCommands {
 protected:
  static bool contains(const std::string& haystack, const std::string& needle) {
    return haystack.find(needle) != std::string::npos;
  }
  static std::string all_file_bytes(const fs::path& folder) {
    std::string out;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
      if (!entry.is_regular_file()) continue;
      std::ifstream in(entry.path(), std::ios::binary);
      out += std::string(std::istreambuf_iterator<char>(in), {});
    }
    return out;
  }
};

TEST_F(NoKeyLeaves, ThroughRepliesErrorsStderrOrConfigFiles) {
  const std::string secret = "LEAKCANARY7f3a9c2e";
  const std::vector<std::string> keys = {"sk-proj-" + secret, "sk-ant-oat01-" + secret, secret + " spaced",
                                         "kovra-" + secret};
  // Standard error goes to a file for the length of the test.
  const fs::path err_path = root_ / "stderr.txt";
  std::fflush(stderr);
  const int saved_err = ::dup(STDERR_FILENO);
  const int err_fd = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(err_fd, 0);
  ::dup2(err_fd, STDERR_FILENO);

  std::string seen;  // every reply and error text
  auto record = [&seen](const std::expected<ApiStatus, ApiError>& got) {
    seen += got ? core::compact(serialize_api_status(*got))
                : core::compact(core::serialize_api_error(got.error()));
    seen += "\n";
  };
  ASSERT_TRUE(apply_connection_settings(*api_, with_profile("chatgpt", "high")).has_value());
  for (const std::string& key : keys) {
    for (std::string_view provider : {"openai", "deepseek", "anthropic", "kovra"}) {
      record(set_provider_credential(*api_, provider, SecretString(std::string_view(key))));
    }
    const KeyDialog dialog = [&key](const std::string&) -> DialogResult {
      return std::optional<SecretString>(SecretString(std::string_view(key)));
    };
    record(prompt_credential(*api_, Slot::kKovra, dialog));
    record(prompt_credential(*api_, Slot::kProvider, dialog));
    record(api_status(*api_));
    auto request_keys = load_request_keys(current(), true, false);
    if (!request_keys) record(std::unexpected(request_keys.error()));
  }
  record(apply_connection_settings(*api_, with_profile("zai", "low")));
  record(remove_credential(*api_, Slot::kKovra));

  std::fflush(stderr);
  ::dup2(saved_err, STDERR_FILENO);
  ::close(saved_err);
  ::close(err_fd);

  // The keys did reach the keyring: the search below would find them if they leaked.
  Settings chatgpt = with_profile("chatgpt", "high");
  EXPECT_TRUE(read_credential(*credential_target(chatgpt, "openai"))->has_value());
  std::ifstream err_in(err_path, std::ios::binary);
  const std::string err_text(std::istreambuf_iterator<char>(err_in), {});
  EXPECT_FALSE(contains(seen, secret)) << seen;
  EXPECT_FALSE(contains(err_text, secret));
  EXPECT_FALSE(contains(all_file_bytes(folder()), secret));
  EXPECT_FALSE(contains(seen, "sk-proj-"));
}

}  // namespace
}  // namespace kovra::app

namespace kovra::app {
namespace {

// Everything the page receives (replies, channel messages, events) through the real dispatcher.
struct RecordingPage final : AppHandle {
  std::mutex mutex;
  std::string everything;
  core::Event replied;
  std::shared_ptr<platform::shell::PageLink> link =
      platform::shell::make_recording_link([this](std::string_view statement) {
        std::lock_guard lock(mutex);
        everything.append(statement).append("\n");
        if (statement.starts_with("[0,")) replied.set();
      });
  void exit(int) override {}
  void emit(std::string_view event, const core::Json& payload) override {
    std::lock_guard lock(mutex);
    everything.append(event).append(payload.dump()).append("\n");
  }
  void hide_window() override {}
  std::optional<std::string> pick_folder(const std::string&, const core::CancellationToken&) override {
    return std::nullopt;
  }
};

TEST_F(NoKeyLeaves, ThroughTheDispatcherToThePage) {
  const std::string secret = "DISPATCHCANARY5e1b";
  AppStates states;
  states.api = api_;
  RecordingPage page;
  core::TaskPool pool;
  Dispatcher dispatcher(states, page, pool);
  register_commands(dispatcher);
  auto call = [&](const std::string& command, core::Json args) {
    page.replied.reset();
    auto invocation = platform::shell::make_invocation(page.link, 1, command, std::move(args));
    ASSERT_TRUE(dispatcher.dispatch(invocation));
    page.replied.wait();
  };
  call("configure_connection",
       {{"settings", {{"origin", origin_}, {"profile", "chatgpt"}, {"effort", "low"}}}});
  for (const std::string provider : {"openai", "deepseek", "kovra", "nobody"}) {
    for (const std::string& key :
         std::vector<std::string>{"sk-proj-" + secret, "sk-ant-oat01-" + secret, secret + " x", secret}) {
      call("save_provider_credential", {{"provider", provider}, {"key", key}});
    }
  }
  call("api_status", core::Json::object());
  call("remove_credential", {{"slot", "provider"}});
  call("remove_provider_credential", {{"provider", "deepseek"}});
  EXPECT_TRUE(read_credential(target("deepseek")).has_value());
  std::lock_guard lock(page.mutex);
  EXPECT_NE(page.everything.find("\"openai\",\"configured\":true"), std::string::npos) << page.everything;
  EXPECT_EQ(page.everything.find(secret), std::string::npos) << page.everything;
  EXPECT_EQ(all_file_bytes(folder()).find(secret), std::string::npos);
}

}  // namespace
}  // namespace kovra::app
