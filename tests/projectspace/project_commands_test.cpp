// The Project Space commands on real folders, with the service unreachable or played by the
// loopback fixture service.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/api/api_gates.hpp"
#include "app/plans/source_check.hpp"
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
  EXPECT_EQ(keys_of(open_reply), (std::vector<std::string>{"files", "id", "name", "root", "scanLimited",
                                                           "sourceCheck", "stepsRefused", "uncheckedFiles"}));
  EXPECT_TRUE(open_reply["stepsRefused"].is_null());
  EXPECT_EQ(keys_of(open_reply["files"][0]), (std::vector<std::string>{"bytes", "modifiedNs", "path"}));

  auto rescanned = rescan_project(h.states());
  ASSERT_TRUE(rescanned);
  const core::OrderedJson rescan_reply = summary_to_ordered_json(*rescanned);
  EXPECT_EQ(keys_of(rescan_reply), (std::vector<std::string>{"id", "name", "root", "files", "scanLimited",
                                                             "uncheckedFiles", "stepsRefused"}));
  EXPECT_TRUE(rescan_reply["stepsRefused"].is_null());
  EXPECT_EQ(keys_of(rescan_reply["files"][0]), (std::vector<std::string>{"path", "bytes", "modifiedNs"}));
  // Same id and entries, different text.
  EXPECT_EQ(rescan_reply["id"], open_reply["id"]);
  EXPECT_EQ(core::parse_json(rescan_reply["files"].dump()).value(),
            core::parse_json(open_reply["files"].dump()).value());
  EXPECT_NE(rescan_reply.dump(), open_reply.dump());
  EXPECT_EQ(rescan_reply["files"][0]["path"], "src/app.py");
  EXPECT_TRUE(rescan_reply["files"][0]["modifiedNs"].is_string());
}

// What the panel shows as not checked comes from the files as they are now: each rescan names what
// its scan could not send, and a source moved out of the project is no longer named.
TEST_F(ProjectCommandsTest, EachRescanNamesWhatItsScanCouldNotSendAndNoMore) {
  Harness h(testing::kUnreachableOrigin);
  first.write("app.py", "print(1)\n");
  first.write("static/js/vendor.min.js", std::string(1'600'000, ';'));
  std::filesystem::create_directories(first.root() / "aux");
  std::ofstream(first.root() / "aux" / "helpers.py") << "x = 1\n";
  auto opened = open_project(h.states(), picks(first.root()));
  ASSERT_TRUE(opened && opened->has_value());
  const core::Json both = core::Json::array(
      {{{"built", true}, {"kind", "folder"}, {"path", "aux"}, {"reason", "reserved_name"}},
       {{"built", true}, {"kind", "file"}, {"path", "static/js/vendor.min.js"}, {"reason", "too_large"}}});
  EXPECT_EQ((**opened)["uncheckedFiles"], both);

  std::filesystem::rename(first.root() / "static/js/vendor.min.js", first.outside() / "vendor.min.js");
  auto rescanned = rescan_project(h.states());
  ASSERT_TRUE(rescanned) << rescanned.error();
  EXPECT_EQ(core::parse_json(summary_to_ordered_json(*rescanned)["uncheckedFiles"].dump()).value(),
            core::Json::array({both[0]}));

  std::filesystem::rename(first.root() / "aux", first.outside() / "aux-moved");
  rescanned = rescan_project(h.states());
  ASSERT_TRUE(rescanned) << rescanned.error();
  EXPECT_EQ(summary_to_ordered_json(*rescanned)["uncheckedFiles"], core::OrderedJson::array());
}

// A project below a folder others may write, or whose own folder others may write, opens like any
// other (it can be read, edited, chatted about and applied to), and its summary says from the start
// why no step of it starts there, naming the folder, so the panel shows it before any press. Each
// rescan tells it as the folders are now.
TEST_F(ProjectCommandsTest, AProjectBelowAFolderOthersMayWriteOpensWithItsStepsRefusedAndWhy) {
  struct Row {
    std::string spelling;
    bool the_project_itself;  // else the folder holding it
    mode_t open;
    std::string refusal;  // "@F@" stands for the folder opened
  };
  const std::vector<Row> rows = {
      {"a folder above, sticky and open to everyone", false, 01777,
       "โฟลเดอร์ \"@F@\" เหนือโปรเจกต์ให้ผู้ใช้ทุกคนเขียนได้ (แม้มี sticky bit ทุกคนก็ยังเพิ่มไฟล์ในนั้นได้)"
       " ซึ่งผู้ใช้อื่นวางไฟล์ที่เครื่องมืออ่านจากโฟลเดอร์ชั้นบนไว้ในนั้นได้ทุกเมื่อ"
       " (เช่น node_modules, .npmrc, Cargo.toml, rust-toolchain.toml) จึงไม่เริ่ม Build/Test/Run:"
       " ให้ย้ายโปรเจกต์ไปไว้ในโฟลเดอร์ของคุณเอง (เช่น ใต้โฟลเดอร์ home) แล้วเปิดโปรเจกต์จากที่นั่น"},
      {"the project folder itself, open to everyone", true, 0777,
       "โฟลเดอร์โปรเจกต์ \"@F@\" ให้ผู้ใช้ทุกคนเขียนได้"
       " ซึ่งผู้ใช้อื่นวางหรือเปลี่ยนไฟล์ที่เครื่องมืออ่านและรันไว้ในนั้นได้ทุกเมื่อ"
       " (เช่น node_modules/.bin, package.json, Cargo.toml, .cargo/config.toml) จึงไม่เริ่ม Build/Test/Run:"
       " ให้ปิดสิทธิ์เขียนของผู้อื่นด้วยคำสั่ง chmod -R go-w \"@F@\" แล้วสั่งอีกครั้ง"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.spelling);
    Harness h(testing::kUnreachableOrigin);
    const std::filesystem::path shared = first.outside() / "shared";
    std::filesystem::remove_all(shared);
    std::filesystem::create_directory(shared);
    const std::filesystem::path root = shared / "proj";
    std::filesystem::create_directory(root);
    std::ofstream(root / "app.py") << "print(1)\n";
    const std::filesystem::path opened = row.the_project_itself ? root : shared;
    ASSERT_EQ(::chmod(opened.c_str(), row.open), 0);
    std::string refusal = row.refusal;
    for (std::size_t at; (at = refusal.find("@F@")) != std::string::npos;)
      refusal.replace(at, 3, opened.string());

    auto opened_reply = open_project(h.states(), picks(root));
    ASSERT_TRUE(opened_reply && opened_reply->has_value()) << (opened_reply ? "" : opened_reply.error());
    EXPECT_EQ((**opened_reply)["stepsRefused"], refusal);
    EXPECT_EQ((**opened_reply)["files"].size(), 1u);
    auto rescanned = rescan_project(h.states());
    ASSERT_TRUE(rescanned) << rescanned.error();
    EXPECT_EQ(summary_to_ordered_json(*rescanned)["stepsRefused"], refusal);

    ASSERT_EQ(::chmod(opened.c_str(), 0755), 0);
    rescanned = rescan_project(h.states());
    ASSERT_TRUE(rescanned) << rescanned.error();
    EXPECT_TRUE(summary_to_ordered_json(*rescanned)["stepsRefused"].is_null());
  }
}

// The summary's judgement covers all a press would refuse, not only where the project lies: a Node
// project whose node_modules holds a link into a folder anyone may write opens with its steps refused
// and why, so no press asks its question and is then refused; once the link is gone, a rescan says
// the steps may start.
TEST_F(ProjectCommandsTest, AProjectWhoseInstallsLinkIntoASharedFolderOpensWithItsStepsRefused) {
  Harness h(testing::kUnreachableOrigin);
  const std::filesystem::path shared = first.outside() / "shared";
  std::filesystem::create_directories(shared / "lib");
  ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
  first.write("package.json", R"({"name": "app", "version": "1.0.0"})");
  std::filesystem::create_directories(first.root() / "node_modules");
  std::filesystem::create_symlink(shared / "lib", first.root() / "node_modules" / "lib");
  const std::string refusal = "ลิงก์ \"" + (first.root() / "node_modules/lib").string() + "\" ไปที่ \"" +
                              (shared / "lib").string() + "\" ซึ่งอยู่ใต้โฟลเดอร์ \"" + shared.string() +
                              "\" ที่ให้ผู้ใช้ทุกคนเขียนได้ (แม้มี sticky bit ทุกคนก็ยังเพิ่มไฟล์ในนั้นได้)"
                              " ผู้ใช้อื่นเปลี่ยนโค้ดที่ลิงก์นี้พาไปได้ทุกเมื่อ จึงไม่เริ่ม Build/Test/Run:"
                              " ให้ติดตั้งแพ็กเกจนั้นไว้ในโปรเจกต์ หรือย้ายไปไว้ในโฟลเดอร์ของคุณเองแล้วลิงก์ใหม่";

  auto opened = open_project(h.states(), picks(first.root()));
  ASSERT_TRUE(opened && opened->has_value()) << (opened ? "" : opened.error());
  EXPECT_EQ((**opened)["stepsRefused"], refusal);

  std::filesystem::remove(first.root() / "node_modules" / "lib");
  auto rescanned = rescan_project(h.states());
  ASSERT_TRUE(rescanned) << rescanned.error();
  EXPECT_TRUE(summary_to_ordered_json(*rescanned)["stepsRefused"].is_null());
}

TEST_F(ProjectCommandsTest, RootThatIsNotUtf8IsRefusedWithItsReasonAndIsNotHeld) {
  Harness h(testing::kUnreachableOrigin);
  const std::filesystem::path odd = first.outside() / "\xff-project";
  std::filesystem::create_directory(odd);
  std::ofstream(odd / "a.py") << "a = 1\n";
  auto refused = open_project(h.states(), picks(odd));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), runtime::kProjectRootNotUtf8);
  EXPECT_FALSE(h.held_project_id().has_value());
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

namespace kovra::app {
namespace {

// Everything that was prepared or granted for a project's content, for the save tests.
struct ProjectCaches {
  std::string proposal;
  bool has_receipt = false;
  bool has_handoff = false;
};

class SaveTest : public ProjectCommandsTest {
 protected:
  void SetUp() override {
    first.write("src/app.py", "print(1)\n");
    auto opened = open_project(h.states(), picks(first.root()));
    ASSERT_TRUE(opened && opened->has_value());
    id = (**opened).at("id");
  }

  std::string fill_caches(const std::string& project_id) {
    Proposal proposal;
    proposal.project_id = project_id;
    auto stored = store_new_proposal(h.plans, std::move(proposal));
    EXPECT_TRUE(stored);
    SourceContext context;
    context.project_id = project_id;
    EXPECT_TRUE(
        store_source_receipt(h.sources, "receipt-" + project_id,
                             SourceReceipt{std::move(context), h.sources.clock().now(), core::Json()}));
    (*lock_api(*h.api))->rollover_handoffs[project_id] = PendingHandoff{"s", "stub", core::Json::array(), {}};
    return *stored;
  }

  ProjectCaches caches(const std::string& project_id, const std::string& proposal_id) {
    return {get_live_proposal(h.plans, proposal_id) ? proposal_id : "",
            match_source_receipt(h.sources, "receipt-" + project_id, core::Json()).has_value(),
            (*lock_api(*h.api))->rollover_handoffs.contains(project_id)};
  }

  SaveRequest save_of(std::string content) {
    return {id, "src/app.py", core::sha256_label(first.read("src/app.py")), std::move(content)};
  }

  Harness h{testing::kUnreachableOrigin};
  std::string id;
};

TEST_F(SaveTest, SaveWritesTheBytesOnceAndDropsTheProjectsCaches) {
  const std::string mine = fill_caches(id);
  const std::string other = fill_caches("project-other");
  auto saved = save_project_file(h.states(), save_of("print('บันทึก')\n"));
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_EQ(first.read("src/app.py"), "print('บันทึก')\n");
  EXPECT_EQ(saved->path, "src/app.py");
  EXPECT_EQ(saved->content, "print('บันทึก')\n");
  EXPECT_EQ(saved->content_hash, core::sha256_label("print('บันทึก')\n"));
  const ProjectCaches dropped = caches(id, mine);
  EXPECT_TRUE(dropped.proposal.empty());
  EXPECT_FALSE(dropped.has_receipt);
  EXPECT_FALSE(dropped.has_handoff);
  const ProjectCaches kept = caches("project-other", other);
  EXPECT_EQ(kept.proposal, other);
  EXPECT_TRUE(kept.has_receipt);
  EXPECT_TRUE(kept.has_handoff);
  // The scan cache that the next chat turn reads already lists the file as saved.
  std::expected<runtime::CatalogSnapshot, std::string> snapshot = std::unexpected("no Project Space");
  if (auto held = h.projects.space.lock(); held && **held) snapshot = runtime::read_catalog_snapshot(***held);
  ASSERT_TRUE(snapshot) << snapshot.error();
  ASSERT_EQ(snapshot->manifest.size(), 1u);
  EXPECT_EQ(snapshot->manifest[0].content_hash, core::sha256_label("print('บันทึก')\n"));
  // The slot was freed when the write ended.
  EXPECT_TRUE(begin_activity(h.activity, "test"));
}

TEST_F(SaveTest, ConflictIsRefusedAfterTheCachesWereDropped) {
  SaveRequest request = save_of("print(2)\n");
  first.write("src/app.py", "print('edited elsewhere')\n");
  const std::string mine = fill_caches(id);
  auto refused = save_project_file(h.states(), request);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().starts_with("SAVE_CONFLICT")) << refused.error();
  EXPECT_EQ(first.read("src/app.py"), "print('edited elsewhere')\n");
  const ProjectCaches dropped = caches(id, mine);
  EXPECT_TRUE(dropped.proposal.empty());
  EXPECT_FALSE(dropped.has_receipt);
  EXPECT_FALSE(dropped.has_handoff);
}

TEST_F(SaveTest, RefusalsBeforeTheWriteDropNothing) {
  struct Case {
    const char* name;
    std::function<void(Api&)> arrange;
    std::string project_id;
    std::string_view message;
  };
  const Case cases[] = {
      {"chat request in flight", [](Api& api) { add_request(api, "chat", false); }, "", kRequestActive},
      {"closing", [](Api& api) { (*lock_api(api))->app_closing = true; }, "", kRequestActive},
      {"key prompt open", [](Api& api) { (*lock_api(api))->settings_window_active = true; }, "",
       kRequestActive},
      {"project no longer open", [](Api&) {}, "project-other", kProjectChanged},
  };
  for (const Case& c : cases) {
    const std::string before = first.read("src/app.py");
    const std::string mine = fill_caches(id);
    c.arrange(*h.api);
    SaveRequest request = save_of("print(3)\n");
    if (!c.project_id.empty()) request.project_id = c.project_id;
    auto refused = save_project_file(h.states(), request);
    ASSERT_FALSE(refused) << c.name;
    EXPECT_EQ(refused.error(), c.message) << c.name;
    EXPECT_EQ(first.read("src/app.py"), before) << c.name;
    const ProjectCaches kept = caches(id, mine);
    EXPECT_EQ(kept.proposal, mine) << c.name;
    EXPECT_TRUE(kept.has_receipt) << c.name;
    EXPECT_TRUE(kept.has_handoff) << c.name;
    auto inner = lock_api(*h.api);
    (*inner)->requests.clear();
    (*inner)->app_closing = false;
    (*inner)->settings_window_active = false;
  }
}

TEST_F(SaveTest, BusySlotAndNoOpenProjectAreRefused) {
  auto busy = begin_activity(h.activity, "Apply");
  ASSERT_TRUE(busy);
  auto refused = save_project_file(h.states(), save_of("x\n"));
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().find("Apply"), std::string::npos) << refused.error();

  Harness fresh(testing::kUnreachableOrigin);
  auto nothing_open = save_project_file(fresh.states(), save_of("x\n"));
  ASSERT_FALSE(nothing_open);
  EXPECT_EQ(nothing_open.error(), kProjectChanged);
}

}  // namespace
}  // namespace kovra::app
