// The Project Space commands on real folders, with the service unreachable or played by the
// loopback fixture service.
#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <string>

#include "app/api_gates.hpp"
#include "app/source_check.hpp"
#include "core/hash.hpp"
#include "tests/projectspace/harness.hpp"

namespace kovra::app {
namespace {

using testing::folder_bytes;
using testing::Harness;
using testing::picks;

void add_request(Api& api, const std::string& id, bool exclusive) {
  auto inner = lock_api(api);
  ActiveRequest request;
  request.request_id = id;
  request.exclusive = exclusive;
  (*inner)->requests.emplace(id, std::move(request));
}

std::vector<std::string> keys_of(const core::OrderedJson& object) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : object.items()) keys.push_back(key);
  return keys;
}

std::vector<std::string> statuses(const std::vector<core::Json>& observations) {
  std::vector<std::string> out;
  for (const auto& o : observations)
    out.push_back(o.value("source_check_status", o.value("kind", std::string())));
  return out;
}

class ProjectCommandsTest : public ::testing::Test {
 protected:
  runtime::testing::TempProject first;
  runtime::testing::TempProject second;
};

TEST_F(ProjectCommandsTest, UnreachableServiceOpensWithTheIncompleteFallback) {
  Harness h(testing::kUnreachableOrigin);
  first.write("src/app.py", "print(1)\n");
  auto opened = open_project(h.states(), picks(first.root()));
  ASSERT_TRUE(opened) << opened.error();
  ASSERT_TRUE(opened->has_value());
  const core::Json& reply = **opened;
  const core::Json& check = reply.at("sourceCheck");
  EXPECT_EQ(check.at("status"), "INCOMPLETE");
  EXPECT_EQ(check.at("diagnostics"), core::Json::array());
  EXPECT_FALSE(check.at("message").get<std::string>().empty());
  EXPECT_EQ(keys_of(core::OrderedJson(check)),
            (std::vector<std::string>{"diagnostics", "message", "status"}));
  EXPECT_EQ(h.held_project_id(), reply.at("id").get<std::string>());
  // One observation before the check, one after.
  EXPECT_EQ(statuses(h.observations(reply.at("id"))), (std::vector<std::string>{"PENDING", "INCOMPLETE"}));
  // The slot is free again.
  EXPECT_TRUE(begin_activity(h.activity, "test"));
}

TEST_F(ProjectCommandsTest, PassedCheckIsRecordedWithTheDesktopsSnapshotHash) {
  fixture::FixtureService service;
  ASSERT_TRUE(service.start());
  service.route(std::string(fixture::kAuthorityDecideRoute), fixture::authority_decide({}));
  Harness h(service.origin());
  first.write("main.cpp", "int main() { return 0; }\n");
  auto opened = open_project(h.states(), picks(first.root()));
  ASSERT_TRUE(opened && opened->has_value()) << (opened ? "" : opened.error());
  const core::Json& check = (**opened).at("sourceCheck");
  EXPECT_EQ(check.at("status"), "PASSED");
  EXPECT_EQ(check.at("verification_source"), "SAVED_PROJECT");
  const auto observations = h.observations((**opened).at("id"));
  ASSERT_EQ(statuses(observations), (std::vector<std::string>{"PENDING", "PASSED"}));
  EXPECT_EQ(observations.back().at("after_snapshot_hash"), check.at("native_snapshot_hash"));
}

TEST_F(ProjectCommandsTest, UnboundAuthorityRecordsFallBackWithoutTouchingProjectFiles) {
  fixture::FixtureService service;
  ASSERT_TRUE(service.start());
  first.write("src/app.py", "print(1)\n");
  first.write("README.md", "# app\n");
  const auto before = folder_bytes(first.root());
  for (auto binding :
       {fixture::AuthorityBinding::kWrongRequestHash, fixture::AuthorityBinding::kSchemaVersionFraction,
        fixture::AuthorityBinding::kWrongAuthority, fixture::AuthorityBinding::kWrongProjectId}) {
    service.route(std::string(fixture::kAuthorityDecideRoute),
                  fixture::authority_decide({.binding = binding}));
    Harness h(service.origin());
    auto opened = open_project(h.states(), picks(first.root()));
    ASSERT_TRUE(opened && opened->has_value()) << static_cast<int>(binding);
    const core::Json& check = (**opened).at("sourceCheck");
    EXPECT_EQ(check.at("status"), "INCOMPLETE");
    EXPECT_EQ(check.at("message"), "Server authority response binding ไม่ตรง");
    EXPECT_EQ(statuses(h.observations((**opened).at("id"))),
              (std::vector<std::string>{"PENDING", "INCOMPLETE"}));
    EXPECT_EQ(folder_bytes(first.root()), before);
  }
}

TEST_F(ProjectCommandsTest, CancelledDialogChangesNothing) {
  Harness h(testing::kUnreachableOrigin);
  first.write("a.py", "a = 1\n");
  auto opened = open_project(h.states(), picks(first.root()));
  ASSERT_TRUE(opened && opened->has_value());
  const std::string id = (**opened).at("id");
  const auto observations = h.observations(id);

  auto cancelled = open_project(h.states(), [] { return std::optional<std::string>(); });
  ASSERT_TRUE(cancelled);
  EXPECT_FALSE(cancelled->has_value());
  EXPECT_EQ(h.held_project_id(), id);
  EXPECT_EQ(h.observations(id), observations);
  EXPECT_TRUE(begin_activity(h.activity, "test"));

  auto broken =
      open_project(h.states(), []() -> std::optional<std::string> { throw std::runtime_error("gone"); });
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error(), kPickerFailed);
  EXPECT_EQ(h.held_project_id(), id);
}

TEST_F(ProjectCommandsTest, ProjectWithoutSourcesOpensWithoutACheck) {
  Harness h(testing::kUnreachableOrigin);
  // Observations of an earlier session: a reset keeps only the applied and source-check records.
  const std::string id = runtime::project_id_for(first.root().string());
  ASSERT_TRUE(push_runtime_observation(h.runs, id, "PASSED", core::sha256_label("x")));
  {
    auto data = h.runs.lock();
    (*data)->observations[id].push_back(core::Json{{"kind", "RUN_FINISHED"}});
  }
  auto opened = open_project(h.states(), picks(first.root()));
  ASSERT_TRUE(opened && opened->has_value()) << (opened ? "" : opened.error());
  EXPECT_FALSE((**opened).contains("sourceCheck"));
  EXPECT_EQ((**opened).at("files"), core::Json::array());
  EXPECT_EQ(statuses(h.observations(id)), (std::vector<std::string>{"PASSED"}));
}

TEST_F(ProjectCommandsTest, ApplyRunningRefusesTheOpenBeforeOrAfterTheDialog) {
  Harness h(testing::kUnreachableOrigin);
  first.write("a.py", "a = 1\n");
  second.write("b.py", "b = 1\n");
  ASSERT_TRUE(open_project(h.states(), picks(first.root())));
  const auto held = h.held_project_id();

  // Ordinary chat requests do not stop an open.
  add_request(*h.api, "chat", false);
  // An apply already running: refused before the dialog is shown.
  add_request(*h.api, "apply", true);
  bool dialog_shown = false;
  auto refused = open_project(h.states(), [&] {
    dialog_shown = true;
    return std::optional<std::string>(second.root().string());
  });
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), kApplyRunning);
  EXPECT_FALSE(dialog_shown);
  (*lock_api(*h.api))->requests.erase("apply");

  // An apply that starts while the dialog is open: refused after the scan.
  auto late = open_project(h.states(), [&] {
    add_request(*h.api, "apply", true);
    return std::optional<std::string>(second.root().string());
  });
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error(), kApplyRunning);
  EXPECT_EQ(h.held_project_id(), held);
  EXPECT_TRUE(h.observations(runtime::project_id_for(second.root().string())).empty());
}

TEST_F(ProjectCommandsTest, FolderOverTheCatalogueLimitCannotBeOpenedOrRescanned) {
  Harness h(testing::kUnreachableOrigin);
  for (int i = 0; i < 2048; ++i) second.write("f/" + std::to_string(i) + ".txt", "x");
  first.write("a.py", "a = 1\n");
  ASSERT_TRUE(open_project(h.states(), picks(first.root())));
  const auto held = h.held_project_id();

  // 2,048 files open; the 2,049th makes the scan refuse the folder.
  ASSERT_TRUE(open_project(h.states(), picks(second.root())));
  second.write("f/2048.txt", "x");
  auto rescanned = rescan_project(h.states());
  ASSERT_FALSE(rescanned);
  const std::string scan_message = rescanned.error();
  EXPECT_EQ(scan_message,
            runtime::scan_project_space(*runtime::open_project_root(second.root().string())).error());

  ASSERT_TRUE(open_project(h.states(), picks(first.root())));
  auto refused = open_project(h.states(), picks(second.root()));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), scan_message);
  EXPECT_EQ(h.held_project_id(), held);
}

TEST_F(ProjectCommandsTest, OpenRepliesInKeyOrderAndRescanInRecordOrder) {
  Harness h(testing::kUnreachableOrigin);
  first.write("src/app.py", "print(1)\n");
  auto opened = open_project(h.states(), picks(first.root()));
  ASSERT_TRUE(opened && opened->has_value());
  const core::OrderedJson open_reply(**opened);
  EXPECT_EQ(keys_of(open_reply),
            (std::vector<std::string>{"files", "id", "name", "root", "scanLimited", "sourceCheck"}));
  EXPECT_EQ(keys_of(open_reply["files"][0]), (std::vector<std::string>{"bytes", "modifiedNs", "path"}));

  auto rescanned = rescan_project(h.states());
  ASSERT_TRUE(rescanned);
  const core::OrderedJson rescan_reply = summary_to_ordered_json(*rescanned);
  EXPECT_EQ(keys_of(rescan_reply), (std::vector<std::string>{"id", "name", "root", "files", "scanLimited"}));
  EXPECT_EQ(keys_of(rescan_reply["files"][0]), (std::vector<std::string>{"path", "bytes", "modifiedNs"}));
  // Same id and entries, different text.
  EXPECT_EQ(rescan_reply["id"], open_reply["id"]);
  EXPECT_EQ(core::parse_json(rescan_reply["files"].dump()).value(),
            core::parse_json(open_reply["files"].dump()).value());
  EXPECT_NE(rescan_reply.dump(), open_reply.dump());
  EXPECT_EQ(rescan_reply["files"][0]["path"], "src/app.py");
  EXPECT_TRUE(rescan_reply["files"][0]["modifiedNs"].is_string());
}

TEST_F(ProjectCommandsTest, BeforeAnyOpenTheCommandsAskForAProject) {
  Harness h(testing::kUnreachableOrigin);
  EXPECT_EQ(rescan_project(h.states()).error(), kNoProject);
  EXPECT_EQ(read_project_file(h.states(), "project-x", "a.py").error(), kNoProject);
}

TEST_F(ProjectCommandsTest, ReadGivesTheFileAndPassesPreviewRefusalsOn) {
  Harness h(testing::kUnreachableOrigin);
  first.write("src/app.py", "print('สวัสดี')\n");
  first.write("bin.dat", std::string("\xff\xfe\x00", 3));
  auto opened = open_project(h.states(), picks(first.root()));
  ASSERT_TRUE(opened && opened->has_value());
  const std::string id = (**opened).at("id");
  auto file = read_project_file(h.states(), id, "src/app.py");
  ASSERT_TRUE(file) << file.error();
  EXPECT_EQ(file->content, "print('สวัสดี')\n");
  EXPECT_EQ(file->content_hash, core::sha256_label("print('สวัสดี')\n"));
  EXPECT_EQ(keys_of(project_file_to_json(*file)),
            (std::vector<std::string>{"path", "content", "contentHash"}));
  for (auto [project_id, path] : {std::pair<std::string, std::string>{"project-other", "src/app.py"},
                                  {id, "../outside.txt"},
                                  {id, "bin.dat"}}) {
    auto expected =
        runtime::preview_file(*runtime::open_project_root(first.root().string()), project_id, path);
    auto refused = read_project_file(h.states(), project_id, path);
    ASSERT_FALSE(refused) << path;
    ASSERT_FALSE(expected) << path;
    EXPECT_EQ(refused.error(), expected.error()) << path;
  }
}

TEST_F(ProjectCommandsTest, ReopeningTheSameFolderKeepsTheIdAndResetsObservations) {
  Harness h(testing::kUnreachableOrigin);
  first.write("a.py", "a = 1\n");
  auto opened = open_project(h.states(), picks(first.root()));
  ASSERT_TRUE(opened && opened->has_value());
  const std::string id = (**opened).at("id");
  {
    auto data = h.runs.lock();
    (*data)->observations[id].push_back(core::Json{{"kind", "RUN_FINISHED"}});
  }
  auto again = open_project(h.states(), picks(first.root()));
  ASSERT_TRUE(again && again->has_value());
  EXPECT_EQ((**again).at("id"), id);
  EXPECT_EQ(id, "project-" + core::sha256_hex(first.root().string()));
  EXPECT_EQ(statuses(h.observations(id)),
            (std::vector<std::string>{"PENDING", "INCOMPLETE", "PENDING", "INCOMPLETE"}));
}

}  // namespace
}  // namespace kovra::app
