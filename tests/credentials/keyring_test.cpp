// The credential store against a real Secret Service (gnome-keyring in a private D-Bus session):
// store, read, replace and delete; stored values outside the read rule; a locked keyring; no
// Secret Service at all; and the keys one request loads.
#include <libsecret/secret.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/api/credentials.hpp"
#include "platform/secrets/secrets.hpp"

// POSIX leaves the declaration of environ to the program. run_program reads it to give a child
// this process's variables.
extern char** environ;

namespace kovra::app {
namespace {

namespace fs = std::filesystem;
using core::SecretString;

// The defaults stand for a program that never ran: if the pipe or the spawn fails, exit_code stays
// -1 and out stays empty, so a test that expects exit code 0 fails.
struct ProgramResult {
  int exit_code = -1;
  std::string out;
};

// Runs a program with the current environment changed by `changes` (a value of nothing removes
// the variable) and returns its exit code and standard output.
ProgramResult run_program(const std::vector<std::string>& argv,
                          const std::map<std::string, std::optional<std::string>>& changes) {
  // The child's environment is a separate list and setenv is not used, so this process keeps its
  // own variables, including the bus address its keyring calls depend on.
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry(*e);
    // Only the first '=' ends the name, since values may hold more: "A=b=c" has the name "A". A
    // changed variable is dropped here and added back below only if it has a value, so no name
    // appears twice.
    const std::string name = entry.substr(0, entry.find('='));
    if (!changes.contains(name)) env.push_back(entry);
  }
  for (const auto& [name, value] : changes) {
    if (value) env.push_back(name + "=" + *value);
  }
  // These pointers lead into the strings of env, so env must be complete by now and stay untouched
  // until the spawn. The closing null marks the end of the array.
  std::vector<char*> env_ptrs;
  for (auto& e : env) env_ptrs.push_back(e.data());
  env_ptrs.push_back(nullptr);
  // posix_spawn wants pointers to mutable characters, which the const argv cannot give, hence the
  // copy.
  std::vector<std::string> args = argv;
  std::vector<char*> arg_ptrs;
  for (auto& a : args) arg_ptrs.push_back(a.data());
  arg_ptrs.push_back(nullptr);

  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) return {};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Only standard output goes into the pipe. Standard error stays the test's own, so a program's
  // complaints show up in the test log and never in out.
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, pipe_fds[0]);
  pid_t pid = 0;
  // The program is given by path, with no search of PATH. posix_spawn returns the error number
  // itself, so zero means success and errno is not consulted.
  const int spawned = ::posix_spawn(&pid, arg_ptrs[0], &actions, nullptr, arg_ptrs.data(), env_ptrs.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipe_fds[1]);
  ProgramResult result;
  if (spawned != 0) {
    ::close(pipe_fds[0]);
    return result;
  }
  char buffer[4096];
  ssize_t n;
  // read returns 0 only when no write end is left open, which is why the parent closed its own
  // copy after the spawn; with it open this loop would never end. Reading to the end before
  // waitpid also keeps a child whose output overfills the pipe from blocking while the parent
  // waits for it.
  while ((n = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0)
    result.out.append(buffer, static_cast<size_t>(n));
  ::close(pipe_fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A child ended by a signal gets the shell's convention of 128 plus the signal number: SIGSEGV,
  // 11 on Linux, gives 139, which no test here takes for success.
  result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return result;
}

// Runs a program with no session bus (so no Secret Service) and every per-user folder under `home`.
ProgramResult run_without_bus(const std::vector<std::string>& argv, const fs::path& home) {
  // Nothing listens at home/no-bus, so connecting fails at once. The address is set to a dead
  // path, not removed, because without it GLib would look for a bus elsewhere, and DISPLAY goes
  // because bus autolaunch relies on it.
  return run_program(argv, {{"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (home / "no-bus").string()},
                            {"DISPLAY", std::nullopt},
                            {"HOME", home.string()},
                            {"XDG_CONFIG_HOME", (home / "config").string()},
                            {"XDG_DATA_HOME", (home / "data").string()},
                            {"XDG_RUNTIME_DIR", (home / "run").string()}});
}

// "<operation>\t<result>\t<message>" lines of the probe, by operation.
std::map<std::string, std::pair<std::string, std::string>> probe_lines(const std::string& out) {
  // If an operation is printed twice, the later line wins, so the probe gives repeated operations
  // different names, such as "write-before" and "write".
  std::map<std::string, std::pair<std::string, std::string>> lines;
  std::istringstream in(out);
  std::string line;
  while (std::getline(in, line)) {
    const auto a = line.find('\t');
    // With no tab at all, a is npos and a + 1 wraps to 0; the second search then finds nothing
    // either, and the next line skips the entry.
    const auto b = line.find('\t', a + 1);
    if (a == std::string::npos || b == std::string::npos) continue;
    // For "save\tok\t", a is 4 and b is 7: the key is "save", the result is the 2 characters from
    // 5, "ok", and the message is empty.
    lines[line.substr(0, a)] = {line.substr(a + 1, b - a - 1), line.substr(b + 1)};
  }
  return lines;
}

// An empty profile means that none is chosen, which is enough for tests that need only the origin.
Settings settings_for(std::string origin, std::string profile = "", std::string effort = "") {
  Settings s = default_settings();
  s.origin = std::move(origin);
  s.profile = std::move(profile);
  s.effort = std::move(effort);
  return s;
}

// Items of our schema with these attributes, as the service itself lists them.
std::vector<std::string> stored_labels(const std::string& target) {
  // With SECRET_SCHEMA_NONE the schema name takes part in the match, so items with the same
  // attributes under another schema name are not listed. The null entry ends the attribute list.
  static const SecretSchema schema = {"com.kovra.desktop.Credential",
                                      SECRET_SCHEMA_NONE,
                                      {{"target", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                       {"user", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                       {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}}};
  GHashTable* attributes =
      secret_attributes_build(&schema, "target", target.c_str(), "user", "Kovra Desktop", nullptr);
  GError* error = nullptr;
  // SECRET_SEARCH_ALL matters: without it libsecret returns at most one match, and a duplicate
  // entry would go unnoticed.
  GList* items = secret_service_search_sync(nullptr, &schema, attributes, SECRET_SEARCH_ALL, nullptr, &error);
  g_hash_table_unref(attributes);
  std::vector<std::string> labels;
  if (error != nullptr) {
    g_error_free(error);
    return labels;
  }
  for (GList* node = items; node != nullptr; node = node->next) {
    // The label is a fresh copy the caller must free, and it can be null, which std::string does
    // not accept.
    gchar* label = secret_item_get_label(SECRET_ITEM(node->data));
    labels.emplace_back(label != nullptr ? label : "");
    g_free(label);
  }
  // The caller owns both the list and one reference to each item, so both are released.
  g_list_free_full(items, g_object_unref);
  return labels;
}

TEST(Keyring, StoresReadsReplacesAndDeletesOneEntryPerTarget) {
  const Settings settings = settings_for("https://api.example.com");
  const std::string target = *credential_target(settings, "kovra");
  const std::string other = *credential_target(settings_for("https://other.example.com"), "kovra");

  // A read has two layers: the outer result says whether the keyring answered, the inner optional
  // whether an entry exists. An absent key is thus a success holding nothing.
  auto empty = read_credential(target);
  ASSERT_TRUE(empty.has_value()) << empty.error().message;
  EXPECT_FALSE(empty->has_value());

  ASSERT_TRUE(write_credential(target, SecretString(std::string_view("first-key-0001"))).has_value());
  auto first = read_credential(target);
  ASSERT_TRUE(first.has_value() && first->has_value());
  EXPECT_EQ((*first)->expose(), "first-key-0001");
  // Another origin's entry is another entry.
  EXPECT_FALSE(read_credential(other)->has_value());

  ASSERT_TRUE(write_credential(target, SecretString(std::string_view("second-key-0002"))).has_value());
  auto second = read_credential(target);
  ASSERT_TRUE(second.has_value() && second->has_value());
  EXPECT_EQ((*second)->expose(), "second-key-0002");
  EXPECT_EQ(stored_labels(target), std::vector<std::string>{target});  // replaced, not added

  // The deletion also clears the way for LoadRequestKeysReadsTheSlotsOfTheCurrentProfile, which
  // uses the same origin and slot and expects to find no Kovra key at first.
  ASSERT_TRUE(delete_credential(target).has_value());
  EXPECT_FALSE(read_credential(target)->has_value());
  EXPECT_TRUE(stored_labels(target).empty());
  EXPECT_TRUE(delete_credential(target).has_value());  // nothing stored is no failure
}

TEST(Keyring, StoredValuesOutsideTheReadRuleAreFormatErrors) {
  // Values another program may have stored under one of our names.
  struct Case {
    std::string bytes;
    bool accepted;
  };
  // The length limit is counted in bytes and is inclusive: 5120 passes, 5121 does not. The byte
  // 0xff occurs in no valid UTF-8 text, so "ab\xff" fails on its encoding although it is short.
  const Case cases[] = {
      {std::string(5120, 'k'), true},
      {"\xe0\xb8\x81\xe0\xb8\x82", true},  // UTF-8 beyond ASCII is readable, though never written by us
      {std::string(5121, 'k'), false},
      {"ab\xff", false},
  };
  const std::string target = *credential_target(settings_for("https://api.example.com"), "openai");
  for (const Case& c : cases) {
    // The sizes 5120, 6, 5121 and 3 all differ, so the trace names the failing case without
    // printing its bytes.
    SCOPED_TRACE(c.bytes.size());
    // The value goes in through the platform layer, past write_credential, so that only the
    // reading side judges it. Each round replaces the entry of the one before.
    ASSERT_TRUE(platform::secrets::store_secret(target, kCredentialUser, target,
                                                SecretString(std::string_view(c.bytes)))
                    .has_value());
    auto got = read_credential(target);
    if (c.accepted) {
      ASSERT_TRUE(got.has_value() && got->has_value());
      EXPECT_EQ((*got)->expose(), c.bytes);
    } else {
      ASSERT_FALSE(got.has_value());
      // The message is the same as for an absent Secret Service, so only the code tells a
      // malformed value apart.
      EXPECT_EQ(got.error().code, "CREDENTIAL_FORMAT");
      EXPECT_EQ(got.error().message, "Secret Service keyring ไม่พร้อมใช้งาน");
      EXPECT_EQ(got.error().outcome, "not_sent");
    }
  }
}

// Stores bytes under (target, user) in the service's in-memory "session" collection, where the
// application never writes: an entry some other program (or an old version) left there.
void store_in_session_collection(const std::string& target, const std::string& bytes) {
  // Schema name and attributes equal those stored_labels searches for, so the entry differs from
  // an application entry only in its collection and label.
  static const SecretSchema schema = {
      "com.kovra.desktop.Credential",
      SECRET_SCHEMA_NONE,
      {{"target", SECRET_SCHEMA_ATTRIBUTE_STRING},
       {"user", SECRET_SCHEMA_ATTRIBUTE_STRING},
       {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
  };
  GError* error = nullptr;
  SecretService* service = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &error);
  ASSERT_NE(service, nullptr);
  // A missing alias gives null without setting an error, hence the fallback text in the assertion
  // below.
  SecretCollection* session =
      secret_collection_for_alias_sync(service, "session", SECRET_COLLECTION_NONE, nullptr, &error);
  ASSERT_NE(session, nullptr) << (error ? error->message : "no session collection");
  GHashTable* attributes = secret_attributes_build(&schema, "target", target.c_str(), "user",
                                                   std::string(kCredentialUser).c_str(), nullptr);
  SecretValue* value = secret_value_new(bytes.data(), static_cast<gssize>(bytes.size()), "text/plain");
  SecretItem* item = secret_item_create_sync(session, &schema, attributes, "stale", value,
                                             SECRET_ITEM_CREATE_REPLACE, nullptr, &error);
  EXPECT_NE(item, nullptr) << (error ? error->message : "");
  if (item != nullptr) g_object_unref(item);
  secret_value_unref(value);
  g_hash_table_unref(attributes);
  g_object_unref(session);
  g_object_unref(service);
}

// The stale entry stays in place through the first three steps: it must not show up as a key, nor
// win over the fresh one once both exist.
TEST(Keyring, AnEntryOutsideTheKeyringThatSavesIsNeverRead) {
  const std::string target = *credential_target(settings_for("https://stale.example.com"), "kovra");
  store_in_session_collection(target, "stale-key-0000");
  auto none = read_credential(target);
  ASSERT_TRUE(none.has_value()) << none.error().message;
  EXPECT_FALSE(none->has_value());

  ASSERT_TRUE(write_credential(target, SecretString(std::string_view("fresh-key-0001"))).has_value());
  auto fresh = read_credential(target);
  ASSERT_TRUE(fresh.has_value() && fresh->has_value());
  EXPECT_EQ((*fresh)->expose(), "fresh-key-0001");
  // stored_labels searches every collection, so the empty list afterwards shows that the session
  // entry is gone as well.
  ASSERT_TRUE(delete_credential(target).has_value());  // every entry of the name, the stale one too
  EXPECT_TRUE(stored_labels(target).empty());
}

TEST(Keyring, LockedKeyringIsReportedAndNothingIsChanged) {
  // The probe runs in a keyring session of its own, so locking it affects no other test.
  const ProgramResult run = run_program({KOVRA_KEYRING_WRAPPER_SCRIPT, KOVRA_KEYRING_PROBE, "locked"},
                                        {{"KOVRA_KEYRING_INNER", std::nullopt}});
  ASSERT_EQ(run.exit_code, 0) << run.out;
  auto lines = probe_lines(run.out);
  const std::string locked = "Secret Service keyring ถูกล็อกอยู่ กรุณาปลดล็อก keyring แล้วลองอีกครั้ง";
  // This write succeeds before the lock, which shows that the later failures come from the lock
  // and not from a broken session. An operation the probe did not print reads as a pair of empty
  // strings and fails the comparison.
  EXPECT_EQ(lines["write-before"].first, "ok");
  EXPECT_EQ(lines["read"], std::make_pair(std::string("CREDENTIAL_READ"), locked));
  EXPECT_EQ(lines["write"], std::make_pair(std::string("CREDENTIAL_WRITE"), locked + " ยังไม่ได้บันทึก key"));
  EXPECT_EQ(lines["delete"], std::make_pair(std::string("CREDENTIAL_DELETE"), locked + " ยังไม่ได้ลบ key"));
}

TEST(Keyring, NoSecretServiceFailsClearlyAndFallsBackToNoFile) {
  // mkdtemp writes the chosen name over the X's, so the pattern must be a writable array and not a
  // string literal.
  char pattern[] = "/tmp/kovra-nokeyring-XXXXXX";
  ASSERT_NE(::mkdtemp(pattern), nullptr);
  const fs::path home = pattern;
  const ProgramResult run = run_without_bus({KOVRA_KEYRING_PROBE, "unavailable"}, home);
  ASSERT_EQ(run.exit_code, 0) << run.out;
  auto lines = probe_lines(run.out);
  const std::string unavailable = "Secret Service keyring ไม่พร้อมใช้งาน";
  EXPECT_EQ(lines["write"], std::make_pair(std::string("CREDENTIAL_WRITE"), unavailable + " ยังไม่ได้บันทึก key"));
  EXPECT_EQ(lines["read"], std::make_pair(std::string("CREDENTIAL_READ"), unavailable));
  EXPECT_EQ(lines["delete"], std::make_pair(std::string("CREDENTIAL_DELETE"), unavailable + " ยังไม่ได้ลบ key"));
  // Nothing was kept anywhere else instead.
  EXPECT_TRUE(fs::is_empty(home));
  fs::remove_all(home);
}

TEST(Keyring, ASaveIsReportedAsSavedWhenTheKeyringCannotBeReadAfterwards) {
  char pattern[] = "/tmp/kovra-nokeyring-XXXXXX";
  ASSERT_NE(::mkdtemp(pattern), nullptr);
  const fs::path home = pattern;
  // The path lies under the XDG_CONFIG_HOME that run_without_bus sets. None of its folders exist
  // yet, so the save has to create them.
  const fs::path settings = home / "config" / "com.kovra.desktop" / "connection.json";
  const ProgramResult run =
      run_without_bus({KOVRA_KEYRING_PROBE, "save-unavailable", settings.string()}, home);
  // The probe exits with 1 only if loading the settings fails; a refused save still exits with 0
  // and shows in the "save" line.
  ASSERT_EQ(run.exit_code, 0) << run.out;
  auto lines = probe_lines(run.out);
  // The reply is the new status: the settings were saved, and the keyring's state is told apart.
  EXPECT_EQ(lines["save"],
            std::make_pair(std::string("ok"), std::string("Secret Service keyring ไม่พร้อมใช้งาน")));
  EXPECT_EQ(lines["kovraKey"].first, "false");
  EXPECT_EQ(lines["settingsOrigin"].first, "https://saved.example");
  // The file is read back directly, so the check does not rest on the probe's own reply. A missing
  // file gives an empty string, and the search below then fails.
  std::ifstream in(settings, std::ios::binary);
  const std::string saved(std::istreambuf_iterator<char>(in), {});
  EXPECT_NE(saved.find(R"("origin": "https://saved.example")"), std::string::npos) << saved;
  fs::remove_all(home);
}

TEST(Keyring, LoadRequestKeysReadsTheSlotsOfTheCurrentProfile) {
  const Settings none = settings_for("https://api.example.com");
  const Settings deepseek = settings_for("https://api.example.com", "deepseek-pro", "high");
  // Targets depend on origin and slot, not on the profile, so those built from none also serve the
  // deepseek settings.
  const std::string kovra_target = *credential_target(none, "kovra");
  const std::string deepseek_target = *credential_target(none, "deepseek");

  // The second argument asks for the provider key. Even without it the Kovra key is required.
  auto missing = load_request_keys(none, false, false);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().code, "MISSING_KEY");
  EXPECT_EQ(missing.error().message, "ตั้ง Kovra key ก่อนส่ง");

  ASSERT_TRUE(write_credential(kovra_target, SecretString(std::string_view("kovra-key-1"))).has_value());
  // The profile is set, but the provider key was not asked for, so it comes back empty and its
  // absence is no error.
  auto kovra_only = load_request_keys(deepseek, false, false);
  ASSERT_TRUE(kovra_only.has_value());
  EXPECT_EQ(kovra_only->kovra_key.expose(), "kovra-key-1");
  EXPECT_TRUE(kovra_only->provider_key.empty());

  // The Kovra key is stored by now, so this failure can only come from the empty profile.
  auto no_profile = load_request_keys(none, true, false);
  ASSERT_FALSE(no_profile.has_value());
  EXPECT_EQ(no_profile.error().message, "Profile ไม่รองรับ");

  // Here the profile resolves but its slot is empty. The code is the same as for a missing Kovra
  // key, and only the message says which one to set.
  auto no_provider_key = load_request_keys(deepseek, true, false);
  ASSERT_FALSE(no_provider_key.has_value());
  EXPECT_EQ(no_provider_key.error().code, "MISSING_KEY");
  EXPECT_EQ(no_provider_key.error().message, "ตั้ง Provider key ก่อนส่ง");

  // A key of another provider in the slot (stored around the commands' own check) is refused.
  ASSERT_TRUE(write_credential(deepseek_target, SecretString(std::string_view("sk-proj-abc"))).has_value());
  // write_credential accepted this value without comparing it with the slot; the mismatch is found
  // when the keys are loaded.
  auto wrong = load_request_keys(deepseek, true, false);
  ASSERT_FALSE(wrong.has_value());
  EXPECT_EQ(wrong.error().code, "PROVIDER_KEY_MISMATCH");

  ASSERT_TRUE(
      write_credential(deepseek_target, SecretString(std::string_view("deepseek-key-2"))).has_value());
  auto both = load_request_keys(deepseek, true, false);
  ASSERT_TRUE(both.has_value());
  EXPECT_EQ(both->kovra_key.expose(), "kovra-key-1");
  EXPECT_EQ(both->provider_key.expose(), "deepseek-key-2");
}

}  // namespace
}  // namespace kovra::app
