// Authority decisions and the saved-project source check against the loopback fixture service.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <set>
#include <string>

#include "app/plans/source_check.hpp"
#include "core/hash.hpp"
#include "core/ids.hpp"
#include "tests/projectspace/harness.hpp"
#include "tests/projectspace/non_sources.hpp"

namespace kovra::app {
namespace {

using fixture::AuthorityBinding;
using fixture::AuthorityScript;
using testing::Harness;

constexpr std::string_view kBindingRefused = "Server authority response binding ไม่ตรง";

class AuthorityTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(service.start()); }

  Harness& harness() {
    if (!harness_) harness_ = std::make_unique<Harness>(service.origin());
    return *harness_;
  }
  runtime::ProjectSpace open_temp_project() {
    auto project = runtime::open_project_root(folder.root().string());
    if (!project) throw std::runtime_error(project.error());
    return *project;
  }

  fixture::FixtureService service;
  runtime::testing::TempProject folder;
  std::unique_ptr<Harness> harness_;
};

TEST_F(AuthorityTest, BoundRecordIsReturnedWithItsOwnMembersAndEachCallHasItsOwnRequest) {
  service.route(
      std::string(fixture::kAuthorityDecideRoute),
      fixture::authority_decide({.decision = {{"command", "OPEN"}, {"url", "http://127.0.0.1:5173/"}}}));
  auto connected = connected_client(*harness().api);
  ASSERT_TRUE(connected) << connected.error().message;
  // Non-ASCII text is sent and hashed as raw UTF-8, not as escapes.
  const core::Json observations{{"note", "ตรวจ ✓"}, {"n", 1}};
  std::set<std::string> request_ids;
  for (int i = 0; i < 2; ++i) {
    auto record = decide_authority(*connected, "project-a", "preview", observations);
    ASSERT_TRUE(record) << record.error().message;
    EXPECT_EQ((*record)["command"], "OPEN");
    EXPECT_EQ((*record)["url"], "http://127.0.0.1:5173/");
    request_ids.insert((*record)["request_id"].get<std::string>());
  }
  EXPECT_EQ(request_ids.size(), 2u);
  for (const auto& sent : service.requests()) {
    EXPECT_EQ(sent.path, fixture::kAuthorityDecideRoute);
    auto body = core::parse_json(sent.body);
    ASSERT_TRUE(body);
    // Compact, members in byte order, exactly the four members.
    EXPECT_EQ(sent.body, core::canonical(*body));
    EXPECT_TRUE(sent.body.starts_with(
        R"({"kind":"preview","observations":{"n":1,"note":"ตรวจ ✓"},"project_id":"project-a","request_id":")"))
        << sent.body;
    EXPECT_TRUE(core::is_uuid((*body)["request_id"].get<std::string>()));
  }
}

TEST_F(AuthorityTest, EveryMismatchedBindingIsRefusedWithOneMessage) {
  const AuthorityBinding bindings[] = {
      AuthorityBinding::kWrongRequestHash,      AuthorityBinding::kHashOfPrettyText,
      AuthorityBinding::kSchemaVersionFraction, AuthorityBinding::kSchemaVersionText,
      AuthorityBinding::kWrongAuthority,        AuthorityBinding::kWrongProjectId,
      AuthorityBinding::kWrongRequestId,        AuthorityBinding::kMissingKind,
  };
  auto connected = connected_client(*harness().api);
  ASSERT_TRUE(connected);
  for (AuthorityBinding binding : bindings) {
    service.route(std::string(fixture::kAuthorityDecideRoute),
                  fixture::authority_decide({.binding = binding}));
    auto record =
        decide_authority(*connected, "project-a", "source_check", core::Json{{"files", core::Json::array()}});
    ASSERT_FALSE(record) << static_cast<int>(binding);
    EXPECT_EQ(record.error().code, "INVALID_INPUT");
    EXPECT_EQ(record.error().message, kBindingRefused);
    EXPECT_EQ(record.error().outcome, "not_sent");
    EXPECT_FALSE(record.error().status.has_value());
    EXPECT_FALSE(record.error().body.has_value());
  }
}

TEST_F(AuthorityTest, SourceCheckSendsCurrentSourcesAndSetsTheDesktopsOwnSnapshotHash) {
  folder.write("src/main.py", "print('สวัสดี')\n");
  folder.write("Cargo.lock", "# lock\n");
  folder.write("package-lock.json", "{}\n");
  service.route(std::string(fixture::kAuthorityDecideRoute),
                fixture::authority_decide({.decision = {{"native_snapshot_hash", "sha256:from-the-service"},
                                                        {"verification_source", "SERVICE"}}}));
  const runtime::ProjectSpace project = open_temp_project();
  auto result = request_source_check(*harness().api, project, nullptr);
  ASSERT_TRUE(result) << result.error().message;

  auto scan = runtime::scan_project_space(project);
  ASSERT_TRUE(scan);
  EXPECT_EQ((*result)["native_snapshot_hash"], source_snapshot_hash(scan->manifest));
  EXPECT_EQ((*result)["verification_source"], "SAVED_PROJECT");
  EXPECT_EQ((*result)["status"], "PASSED");

  const auto sent = service.requests();
  ASSERT_EQ(sent.size(), 1u);
  const core::Json observations = core::parse_json(sent[0].body).value()["observations"];
  std::set<std::string> uris;
  for (const auto& file : observations["files"]) uris.insert(file["uri"].get<std::string>());
  // Lock files are not sent; package-lock.json does not end in ".lock".
  EXPECT_EQ(uris, (std::set<std::string>{"package-lock.json", "src/main.py"}));
  for (const auto& file : observations["files"]) {
    if (file["uri"] == "src/main.py") {
      EXPECT_EQ(file["content"], "print('สวัสดี')\n");
    }
  }
  ASSERT_EQ(observations["current_files"].size(), 2u);
  for (const auto& entry : observations["current_files"]) {
    EXPECT_EQ(entry["content_hash"], core::sha256_label(folder.read(entry["path"].get<std::string>())));
  }
}

TEST_F(AuthorityTest, IncompleteSourceCheckResultsAreRefused) {
  folder.write("main.py", "x = 1\n");
  const runtime::ProjectSpace project = open_temp_project();
  const std::pair<const char*, core::Json> cases[] = {
      {"status INCOMPLETE", {{"status", "INCOMPLETE"}}},
      {"status in lower case", {{"status", "passed"}}},
      {"build_test_executed missing", core::parse_json(R"({"build_test_executed":null})").value()},
      {"build_test_executed true", {{"build_test_executed", true}}},
      {"provider_attempts 1", {{"provider_attempts", 1}}},
      {"provider_attempts 0.0", {{"provider_attempts", 0.0}}},
      {"diagnostics missing", core::parse_json(R"({"diagnostics":null})").value()},
      {"diagnostics an object", {{"diagnostics", core::Json::object()}}},
      {"another command", {{"command", "SELECT_GENERATION"}}},
  };
  for (const auto& [name, decision] : cases) {
    service.route(std::string(fixture::kAuthorityDecideRoute),
                  fixture::authority_decide({.decision = nlohmann::json::parse(decision.dump())}));
    auto result = request_source_check(*harness().api, project, nullptr);
    ASSERT_FALSE(result) << name;
    EXPECT_EQ(result.error().code, "INVALID_INPUT") << name;
    EXPECT_EQ(result.error().message, kSourceCheckIncomplete) << name;
    EXPECT_EQ(result.error().outcome, "not_sent") << name;
  }
  // A FAILED check is a complete answer.
  service.route(
      std::string(fixture::kAuthorityDecideRoute),
      fixture::authority_decide({.decision = {{"status", "FAILED"}, {"diagnostics", {{{"line", 1}}}}}}));
  auto failed = request_source_check(*harness().api, project, nullptr);
  ASSERT_TRUE(failed) << failed.error().message;
  EXPECT_EQ((*failed)["status"], "FAILED");
}

TEST_F(AuthorityTest, SavingAFileWhileTheServiceChecksVoidsAPassedResult) {
  folder.write("main.py", "x = 1\n");
  service.route(std::string(fixture::kAuthorityDecideRoute),
                fixture::authority_decide(
                    {.before_reply = [this](const nlohmann::json&) { folder.write("main.py", "x = 2\n"); }}));
  auto result = request_source_check(*harness().api, open_temp_project(), nullptr);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message, kSourceChangedDuringCheck);
  EXPECT_EQ(result.error().outcome, "not_sent");
}

// A source the scan leaves out is never sent, so a PASSED answer cannot cover it: the result names it
// and is not shown as passed; and such a source that changes during the check voids the result.
TEST_F(AuthorityTest, SourcesTheCheckCouldNotSeeAreNamedAndNeverPassed) {
  struct Case {
    const char* name;
    std::function<void(runtime::testing::TempProject&)> make;
    std::string skipped;
    // After the general message: what is wrong with the source's name, when the message says it.
    std::string about_name;
  };
  const Case cases[] = {
      {"not UTF-8", [](auto& f) { f.write("data.py", std::string("x = '\xff'\n")); }, "data.py"},
      // Its name is a Windows device name too, which the message names.
      {"holds a NUL", [](auto& f) { f.write("nul.py", std::string("x\0y", 3)); }, "nul.py",
       " · nul.py: ชื่อ nul เป็นชื่ออุปกรณ์ที่ Windows สงวนไว้ (con, prn, aux, nul, com1–com9, lpt1–lpt9) "
       "ใช้เป็นชื่อไฟล์ไม่ได้ไม่ว่าจะมีนามสกุลอะไร · เปลี่ยนชื่อไฟล์นี้"},
      {"over the size limit", [](auto& f) { f.write("big.py", std::string(1'600'000, '#')); }, "big.py"},
      {"a link that leads out",
       [](auto& f) {
         f.write("../outside.py", "x = 1\n");
         std::filesystem::create_symlink(f.root() / "../outside.py", f.root() / "link.py");
       },
       "link.py"},
      {"a link that leads nowhere",
       [](auto& f) { std::filesystem::create_symlink("missing.py", f.root() / "dangling.py"); },
       "dangling.py"},
      {"a link into a folder the project leaves out",
       [](auto& f) {
         f.write("node_modules/shared/util.js", "module.exports = 1;\n");
         std::filesystem::create_symlink("node_modules/shared/util.js", f.root() / "util.js");
       },
       "util.js"},
      {"a name Windows reserves for a device", [](auto& f) { f.write("lib/aux.py", "x = 1\n"); },
       "lib/aux.py",
       " · lib/aux.py: ชื่อ aux เป็นชื่ออุปกรณ์ที่ Windows สงวนไว้ (con, prn, aux, nul, com1–com9, lpt1–lpt9) "
       "ใช้เป็นชื่อไฟล์ไม่ได้ไม่ว่าจะมีนามสกุลอะไร · เปลี่ยนชื่อไฟล์นี้"},
      {"a name with a character Windows refuses", [](auto& f) { f.write("a:b.py", "x = 1\n"); }, "a:b.py"},
  };
  for (const auto& c : cases) {
    runtime::testing::TempProject project_folder;
    c.make(project_folder);
    service.route(std::string(fixture::kAuthorityDecideRoute), fixture::authority_decide({}));
    auto project = runtime::open_project_root(project_folder.root().string());
    ASSERT_TRUE(project) << c.name << ": " << project.error();
    auto result = request_source_check(*harness().api, *project, nullptr);
    ASSERT_TRUE(result) << c.name << ": " << result.error().message;
    EXPECT_EQ((*result)["status"], "INCOMPLETE") << c.name;
    EXPECT_EQ((*result)["unchecked_files"], core::Json::array({c.skipped})) << c.name;
    EXPECT_EQ((*result)["message"], std::string(kSourceCheckNotComplete) + c.about_name) << c.name;
  }

  // The only source skipped and changed while the service checks: the change is noticed.
  folder.write("data.py", std::string("x = '\xff'\n"));
  service.route(std::string(fixture::kAuthorityDecideRoute),
                fixture::authority_decide({.before_reply = [this](const nlohmann::json&) {
                  folder.write("data.py", std::string("x = '\xfe\xfe'\n"));
                }}));
  auto changed = request_source_check(*harness().api, open_temp_project(), nullptr);
  ASSERT_FALSE(changed);
  EXPECT_EQ(changed.error().message, kSourceChangedDuringCheck);
}

// Files that are no sources of the project leave the service's answer as it is, each beside the
// project's source, and so does such a file rewritten while the service checks (a test run's
// coverage report).
TEST_F(AuthorityTest, FilesThatAreNoSourcesLeaveTheServicesAnswerAsItIs) {
  for (const auto& non_source : kovra::testing::non_sources()) {
    runtime::testing::TempProject project_folder;
    project_folder.write("src/app.py", "print('hello')\n");
    non_source.lay(project_folder, "src/app.py");
    service.route(std::string(fixture::kAuthorityDecideRoute), fixture::authority_decide({}));
    auto project = runtime::open_project_root(project_folder.root().string());
    ASSERT_TRUE(project) << non_source.name << ": " << project.error();
    auto result = request_source_check(*harness().api, *project, nullptr);
    ASSERT_TRUE(result) << non_source.name << ": " << result.error().message;
    EXPECT_EQ((*result)["status"], "PASSED") << non_source.name << ": " << result->dump();
    EXPECT_FALSE(result->contains("unchecked_files")) << non_source.name << ": " << result->dump();
  }

  folder.write("src/app.py", "print('hello')\n");
  folder.write("coverage/favicon.png", kovra::testing::kOnePixelPng);
  service.route(std::string(fixture::kAuthorityDecideRoute),
                fixture::authority_decide({.before_reply = [this](const nlohmann::json&) {
                  folder.write("coverage/favicon.png", kovra::testing::kOnePixelPng + "\x01");
                }}));
  auto rewritten = request_source_check(*harness().api, open_temp_project(), nullptr);
  ASSERT_TRUE(rewritten) << rewritten.error().message;
  EXPECT_EQ((*rewritten)["status"], "PASSED");
}

TEST_F(AuthorityTest, RetainedDraftMustStillBeOnDiskAndStandsInForItsFiles) {
  folder.write("a.py", "a = 1\n");
  folder.write("b.py", "b = 1\n");
  service.route(std::string(fixture::kAuthorityDecideRoute), fixture::authority_decide({}));
  const runtime::ProjectSpace project = open_temp_project();
  RetainedDraft draft{1, project.id, "issue-1", {{"a.py", "a = 1\n", core::sha256_label("a = 1\n")}}};

  auto checked = request_source_check(*harness().api, project, &draft);
  ASSERT_TRUE(checked) << checked.error().message;
  EXPECT_EQ((*checked)["verification_source"], "APPLIED_DRAFT_AND_CURRENT_FILE_HASHES");

  struct Case {
    const char* name;
    RetainedDraft draft;
    std::string_view message;
  };
  const Case cases[] = {
      {"another project", {1, "project-other", "issue-1", draft.files}, kDraftProjectChanged},
      {"edited after the write",
       {1, project.id, "issue-1", {{"a.py", "a = 2\n", core::sha256_label("a = 2\n")}}},
       kDraftNoLongerMatches},
      {"hash not of its content",
       {1, project.id, "issue-1", {{"a.py", "a = 1\n", core::sha256_label("x")}}},
       kDraftNoLongerMatches},
      {"left out by the scan",
       {1, project.id, "issue-1", {{".env", "K=1\n", core::sha256_label("K=1\n")}}},
       kDraftNoLongerMatches},
  };
  folder.write(".env", "K=1\n");
  for (const Case& c : cases) {
    auto refused = request_source_check(*harness().api, project, &c.draft);
    ASSERT_FALSE(refused) << c.name;
    EXPECT_EQ(refused.error().message, c.message) << c.name;
    EXPECT_EQ(refused.error().code, "INVALID_INPUT") << c.name;
  }
}

}  // namespace
}  // namespace kovra::app
