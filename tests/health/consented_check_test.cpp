// The consented health check on a real Cargo package: the proposal's files applied to a private
// copy, Build and Test run there with the machine's cargo, and the project itself never written.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "app/health/consented_check.hpp"
#include "app/health/proposal_health.hpp"
#include "core/hash.hpp"
#include "core/private_scratch_test.hpp"
#include "core/scoped_env_test.hpp"
#include "runtime/health/health_steps.hpp"
#include "runtime/health/health_workspace.hpp"
#include "tests/health/health_project.hpp"

namespace kovra::app {
namespace {

namespace fs = std::filesystem;
using runtime::HealthCheck;

std::string read_text(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Every file of a folder with its bytes, to prove that a check wrote nothing into the project.
std::map<std::string, std::string> tree_bytes(const fs::path& root) {
  std::map<std::string, std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (entry.is_regular_file()) files[fs::relative(entry.path(), root).string()] = read_text(entry.path());
  }
  return files;
}

// The refusal of a cache folder whose copies would lie below a folder that others may write.
std::string refusal_below(const fs::path& copies, const fs::path& open) {
  return std::string(runtime::kMsgWorkspaceCreateFailed) + ": โฟลเดอร์ " + copies.string() + " อยู่ใต้โฟลเดอร์ " +
         open.string() +
         " ซึ่งผู้ใช้อื่นเป็นเจ้าของหรือเขียนได้ และ Cargo กับ Node อ่านไฟล์ตั้งค่าจากทุกโฟลเดอร์ชั้นบนระหว่างตรวจ"
         " · ตั้ง XDG_CACHE_HOME เป็นโฟลเดอร์ส่วนตัวที่ไม่มีโฟลเดอร์ชั้นบนซึ่งผู้ใช้อื่นเขียนได้ แล้วส่งคำขอใหม่";
}

class ConsentedCheck : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::write_health_project(project_);
    auto space = runtime::open_project_root(project_.root().string());
    ASSERT_TRUE(space.has_value()) << space.error();
    space_ = std::move(*space);
    auto scan = runtime::scan_project_space(*space_);
    ASSERT_TRUE(scan.has_value()) << scan.error();
    baseline_ = std::move(*scan);
  }

  // A check of the library changed to `lib` (none: the project itself), consent required.
  HealthCheckInputs inputs(std::optional<std::string_view> lib) {
    HealthCheckInputs in;
    in.project = *space_;
    in.baseline = baseline_;
    if (lib) {
      in.proposal_files = {runtime::PlanFile{std::string(testing::kLibPath), std::string(*lib),
                                             core::sha256_label(*lib), core::sha256_label(testing::kLib)}};
    }
    in.continuation = testing::build_then_test();
    in.ask_consent =
        [this](const platform::shell::ConfirmDialog& dialog) -> std::expected<bool, std::string> {
      dialogs_.push_back(dialog);
      return answer_;
    };
    return in;
  }

  // The copies go to the private cache folder on disk, never to the (memory) runtime folder; the
  // temporary folder the steps' programs get lies beside them.
  std::vector<fs::path> health_folders() const {
    std::vector<fs::path> found;
    for (const auto& entry : fs::directory_iterator(cache_.path() / "kovra" / "tmp"))
      if (entry.path().filename().string().starts_with(runtime::kHealthFolderPrefix))
        found.push_back(entry.path());
    return found;
  }

  fs::path temp_ = [] {
    std::string pattern = (fs::temp_directory_path() / "kovra-health-test-XXXXXX").string();
    return fs::path(::mkdtemp(pattern.data()));
  }();
  test::ScopedEnv runtime_dir_{"XDG_RUNTIME_DIR", temp_.string()};
  test::PrivateScratch cache_;
  test::ScopedEnv cache_dir_{"XDG_CACHE_HOME", cache_.path().string()};
  runtime::testing::TempProject project_;
  std::optional<runtime::ProjectSpace> space_;
  runtime::CatalogSnapshot baseline_;
  std::vector<platform::shell::ConfirmDialog> dialogs_;
  bool answer_ = true;

  void TearDown() override {
    std::error_code ignored;
    fs::remove_all(temp_, ignored);
  }
};

TEST_F(ConsentedCheck, ABreakingProposalFailsItsTestInTheCopyAndLeavesTheProjectUntouched) {
  const auto before = tree_bytes(project_.root());
  auto result = run_proposal_health_check(inputs(testing::kBrokenLib));
  ASSERT_TRUE(result.has_value()) << result.error().message;
  EXPECT_EQ(result->status, runtime::kHealthObserved);
  EXPECT_EQ(result->message, runtime::kMsgHandedToService);
  ASSERT_TRUE(result->build.has_value());
  EXPECT_EQ(result->build->status, "COMPLETED");
  EXPECT_EQ(result->build->exit_code, 0u);
  ASSERT_TRUE(result->test.has_value());
  EXPECT_EQ(result->test->action, "test");
  EXPECT_EQ(result->test->status, "COMPLETED");
  EXPECT_EQ(result->test->exit_code, 101u);
  EXPECT_TRUE(result->test->output.starts_with("[stdout]\n"));
  EXPECT_NE(result->test->output.find("panicked"), std::string::npos) << result->test->output;
  EXPECT_EQ(result->source_hashes.at(std::string(testing::kLibPath)),
            core::sha256_label(testing::kBrokenLib));
  EXPECT_EQ(result->original_hashes, runtime::source_hash_map(baseline_));
  EXPECT_EQ(tree_bytes(project_.root()), before);
  ASSERT_EQ(dialogs_.size(), 1u);
  EXPECT_EQ(dialogs_[0].title, kProposalCheckTitle);
  EXPECT_EQ(dialogs_[0].text,
            "ตรวจ Build และ Test บนสำเนาชั่วคราว โดยยังไม่เปลี่ยนไฟล์โปรเจกต์\n"
            "รันโค้ดและ build scripts ในเครื่อง และอาจดาวน์โหลด dependencies\n"
            "ถ้าไม่ผ่าน ส่งข้อเสนอและผลผิดพลาดให้ AI แก้หนึ่งครั้ง แล้วตรวจซ้ำ\n"
            "อนุญาตให้ตรวจครั้งนี้หรือไม่?");
}

TEST_F(ConsentedCheck, APassingProposalAndThenTheProjectDroppedLeaveNoFolder) {
  {
    auto result = run_proposal_health_check(inputs(testing::kFixedLib));
    ASSERT_TRUE(result.has_value()) << result.error().message;
    EXPECT_EQ(result->status, runtime::kHealthObserved);
    ASSERT_TRUE(result->test.has_value());
    EXPECT_EQ(result->test->status, "COMPLETED");
    EXPECT_EQ(result->test->exit_code, 0u);
    EXPECT_TRUE(result->test->output_complete);
    EXPECT_EQ(health_folders().size(), 1u);  // kept for the next check of this Project Space
    EXPECT_FALSE(fs::exists(temp_ / "kovra"));
  }
  space_.reset();
  EXPECT_TRUE(health_folders().empty());
}

TEST_F(ConsentedCheck, DecliningRunsNothing) {
  answer_ = false;
  auto proposal = run_health_check_with_consent(inputs(testing::kBrokenLib));
  EXPECT_EQ(proposal.status, runtime::kHealthNotChecked);
  EXPECT_EQ(proposal.message, kProposalCheckNotAllowed);
  EXPECT_FALSE(proposal.build || proposal.test);

  auto project = run_health_check_with_consent(inputs(std::nullopt));
  EXPECT_EQ(project.status, runtime::kHealthDeclined);
  EXPECT_EQ(project.message, kProjectCheckNotAllowed);
  EXPECT_FALSE(project.build || project.test);
  ASSERT_EQ(dialogs_.size(), 2u);
  EXPECT_EQ(dialogs_[1].title, kProjectCheckTitle);
  // Nothing ran in the copy: no build output there.
  for (const fs::path& folder : health_folders()) EXPECT_FALSE(fs::exists(folder / "target")) << folder;
}

TEST_F(ConsentedCheck, NoDialogWhenSuppressedOrNotRequiredAndNoStepsWhenStopped) {
  HealthCheckInputs suppressed = inputs(std::nullopt);
  suppressed.dialog_suppressed = true;
  EXPECT_EQ(run_health_check_with_consent(std::move(suppressed)).status, runtime::kHealthObserved);
  HealthCheckInputs stopped = inputs(std::nullopt);
  stopped.stop->store(true);
  const HealthCheck cancelled = run_health_check_with_consent(std::move(stopped));
  EXPECT_EQ(cancelled.status, runtime::kHealthCancelled);
  EXPECT_EQ(cancelled.message, kCheckCancelled);
  EXPECT_TRUE(dialogs_.empty());
}

TEST_F(ConsentedCheck, RefusalsEndInARecordWithStatusAndMessage) {
  fs::remove(project_.path("Cargo.toml"));
  auto space = runtime::open_project_root(project_.root().string());
  ASSERT_TRUE(space.has_value());
  space_ = std::move(*space);
  baseline_ = *runtime::scan_project_space(*space_);
  const HealthCheck project = run_health_check_with_consent(inputs(std::nullopt));
  EXPECT_EQ(project.status, runtime::kHealthUnsupported);
  EXPECT_EQ(project.message, runtime::kMsgNoCargoToml);
  const HealthCheck proposal = run_health_check_with_consent(inputs(testing::kFixedLib));
  EXPECT_EQ(proposal.status, runtime::kHealthNotChecked);
  EXPECT_TRUE(dialogs_.empty());

  // A record without its condition is refused after consent; nothing ran.
  project_.write("Cargo.toml", "[package]\nname = \"calc\"\nversion = \"0.1.0\"\nedition = \"2021\"\n");
  baseline_ = *runtime::scan_project_space(*space_);
  HealthCheckInputs bad = inputs(std::nullopt);
  bad.continuation.erase("continuation_condition");
  const HealthCheck refused = run_health_check_with_consent(std::move(bad));
  EXPECT_EQ(refused.status, runtime::kHealthNotChecked);
  EXPECT_EQ(refused.message, runtime::kMsgMissingCondition);
  EXPECT_EQ(dialogs_.size(), 1u);
}

// A cache folder below a folder everyone may write to is refused on purpose; the refusal names the
// folder and what to change, and it comes only where the workspace is taken, after the project's own
// refusals (a project without Cargo.toml says that first).
TEST_F(ConsentedCheck, ACacheFolderBelowAnOpenFolderIsRefusedWithItsPathAfterTheProjectsOwnReasons) {
  const fs::path open = cache_.path() / "open";
  fs::create_directories(open);
  fs::permissions(open, fs::perms::all);
  test::ScopedEnv open_cache{"XDG_CACHE_HOME", (open / "cache").string()};
  const HealthCheck refused = run_health_check_with_consent(inputs(testing::kFixedLib));
  EXPECT_EQ(refused.status, runtime::kHealthNotChecked);
  EXPECT_EQ(refused.message, refusal_below(open / "cache" / "kovra" / "tmp", open));
  EXPECT_TRUE(dialogs_.empty());

  fs::remove(project_.path("Cargo.toml"));
  baseline_ = *runtime::scan_project_space(*space_);
  const HealthCheck no_package = run_health_check_with_consent(inputs(testing::kFixedLib));
  EXPECT_EQ(no_package.status, runtime::kHealthNotChecked);
  EXPECT_EQ(no_package.message, runtime::kMsgNoCargoToml);
}

// A shared sticky folder such as /tmp keeps this user's folders in it theirs, but another user may
// create a ".cargo/config.toml" in it at any time, even after a check looked, and Cargo in the copy
// would read it: a cache folder below one is refused before anything is copied or built, also while
// the shared folder holds nothing at all. (It was accepted while it held no such configuration.)
TEST_F(ConsentedCheck, ACacheFolderBelowAStickySharedFolderIsRefusedBeforeAnythingIsCopied) {
  const fs::path shared = cache_.path() / "shared";
  fs::create_directories(shared);
  fs::permissions(shared, fs::perms::all | fs::perms::sticky_bit);
  const fs::path copies = shared / "cache" / "kovra" / "tmp";
  test::ScopedEnv sticky_cache{"XDG_CACHE_HOME", (shared / "cache").string()};
  const HealthCheck refused = run_health_check_with_consent(inputs(testing::kFixedLib));
  EXPECT_EQ(refused.status, runtime::kHealthNotChecked);
  EXPECT_EQ(refused.message, refusal_below(copies, shared));
  EXPECT_FALSE(refused.build || refused.test);
  EXPECT_TRUE(dialogs_.empty());
  EXPECT_FALSE(fs::exists(shared / "cache"));  // the refused folder is not made
}

TEST_F(ConsentedCheck, ATimedOutTestEndsItsWholeProcessTree) {
  const fs::path pid_file = temp_ / "grandchild.pid";
  project_.write("tests/slow.rs",
                 "#[test]\nfn slow() {\n"
                 "    let child = std::process::Command::new(\"/bin/sleep\").arg(\"120\").spawn().unwrap();\n"
                 "    std::fs::write(" +
                     core::Json(pid_file.string()).dump() +
                     ", child.id().to_string()).unwrap();\n"
                     "    std::thread::sleep(std::time::Duration::from_secs(120));\n}\n");
  baseline_ = *runtime::scan_project_space(*space_);
  HealthCheckInputs slow = inputs(std::nullopt);
  slow.limits.timeout = std::chrono::seconds(30);
  const HealthCheck result = run_health_check_with_consent(std::move(slow));
  ASSERT_TRUE(result.test.has_value()) << result.message;
  EXPECT_EQ(result.test->status, "TIMEOUT");
  EXPECT_FALSE(result.test->output_complete);
  EXPECT_EQ(result.status, runtime::kHealthObserved);
  const std::string pid = read_text(pid_file);
  ASSERT_FALSE(pid.empty());
  // Gone, or at most a zombie waiting for its reaper: not running.
  const std::string stat = read_text(fs::path("/proc") / pid / "stat");
  if (!stat.empty()) {
    EXPECT_NE(stat.find(") Z"), std::string::npos) << stat;
  }
}

// The start of a PNG image: not text, so the scan leaves it out of the sources and the copy takes it
// unread, by its size and last write.
const std::string kPng("\x89PNG\r\n\x1a\n\0\0\0\rIHDR\0\0\0\x01\0\0\0\x01\x08\x06\0\0\0\x1f\x15\xc4\x89", 33);

// A build script that says it started and then holds the Build until `release` exists (two minutes
// at most), so that a test can change the project while the Build runs in the copy.
std::string held_build_script(const fs::path& started, const fs::path& release) {
  return "use std::{path::Path, thread, time::{Duration, Instant}};\n"
         "fn main() {\n"
         "    std::fs::write(" +
         core::Json(started.string()).dump() +
         ", \"\").unwrap();\n"
         "    let deadline = Instant::now() + Duration::from_secs(120);\n"
         "    while !Path::new(" +
         core::Json(release.string()).dump() +
         ").exists() && Instant::now() < deadline {\n"
         "        thread::sleep(Duration::from_millis(20));\n"
         "    }\n"
         "}\n";
}

// An image the project holds is part of what the check speaks for, though no source: edited while
// the copy's Build runs, the result is stale, as for an edited source.
TEST_F(ConsentedCheck, AnImageEditedWhileTheBuildRunsMakesTheResultStale) {
  project_.write("docs/diagram.png", kPng);
  const fs::path started = temp_ / "build-started";
  const fs::path release = temp_ / "build-release";
  project_.write("build.rs", held_build_script(started, release));
  baseline_ = *runtime::scan_project_space(*space_);
  auto check = std::async(std::launch::async,
                          [&] { return run_health_check_with_consent(inputs(testing::kFixedLib)); });
  while (!fs::exists(started) && check.wait_for(std::chrono::milliseconds(20)) != std::future_status::ready) {
  }
  const bool held = fs::exists(started);
  project_.write("docs/diagram.png", kPng + "edited");
  std::ofstream(release) << "go\n";
  const HealthCheck result = check.get();
  ASSERT_TRUE(held) << result.message;
  ASSERT_TRUE(result.build.has_value()) << result.message;
  EXPECT_EQ(result.build->exit_code, 0u) << result.build->output;
  EXPECT_EQ(result.status, runtime::kHealthStale);
  EXPECT_EQ(result.message, kProjectChangedDuringCheck);
}

// An image changed after the request: the copy is refused before anything is built, and the answer
// is stale, the project being no longer the one the request saw.
TEST_F(ConsentedCheck, AnImageEditedAfterTheRequestMakesTheRefusedCheckStale) {
  project_.write("docs/diagram.png", kPng);
  baseline_ = *runtime::scan_project_space(*space_);
  project_.write("docs/diagram.png", kPng + "edited");
  const HealthCheck result = run_health_check_with_consent(inputs(testing::kFixedLib));
  EXPECT_EQ(result.status, runtime::kHealthStale);
  EXPECT_EQ(result.message, runtime::kMsgChangedAfterRequest);
  EXPECT_FALSE(result.build || result.test);
  EXPECT_TRUE(dialogs_.empty());
}

// The copy never holds a secret-looking file. An integration test that reads its certificate with
// include_str! then fails to build in the copy for that alone: the check names the step and the file
// and does not hand the failure on as the code's (not checked for a proposal, unsupported for the
// project itself), its Build and output kept. With the certificate unused, the check passes on, the
// file still named beside its result.
TEST_F(ConsentedCheck, AStepFailingInACopyWithoutTheProjectsKeyFileIsNotTheCodesFailure) {
  const std::vector<std::string> left_out = {"tests/data/server.pem"};
  project_.write("tests/data/server.pem", "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n");
  project_.write("tests/cert.rs",
                 "#[test]\nfn the_certificate_is_pem() {\n"
                 "    assert!(include_str!(\"data/server.pem\").starts_with(\"-----BEGIN\"));\n}\n");
  baseline_ = *runtime::scan_project_space(*space_);
  struct Case {
    std::string name;
    std::optional<std::string_view> lib;
    std::string_view status;
  };
  for (const Case& c : {Case{"a proposal", testing::kFixedLib, runtime::kHealthNotChecked},
                        Case{"the project itself", std::nullopt, runtime::kHealthUnsupported}}) {
    SCOPED_TRACE(c.name);
    const HealthCheck result = run_health_check_with_consent(inputs(c.lib));
    EXPECT_EQ(result.status, c.status);
    EXPECT_EQ(result.message, failed_without_left_out_message("build", left_out));
    ASSERT_TRUE(result.build.has_value()) << result.message;
    EXPECT_NE(result.build->exit_code, 0u);
    EXPECT_NE(result.build->output.find("server.pem"), std::string::npos) << result.build->output;
    EXPECT_FALSE(result.test.has_value());
    EXPECT_EQ(runtime::serialize_health_check(result)["leftOutOfCopy"], core::Json(left_out));
  }

  fs::remove(project_.path("tests/cert.rs"));
  baseline_ = *runtime::scan_project_space(*space_);
  const HealthCheck passed = run_health_check_with_consent(inputs(testing::kFixedLib));
  EXPECT_EQ(passed.status, runtime::kHealthObserved);
  EXPECT_EQ(passed.message, runtime::kMsgHandedToService);
  ASSERT_TRUE(passed.test.has_value()) << passed.message;
  EXPECT_EQ(passed.test->exit_code, 0u) << passed.test->output;
  EXPECT_EQ(runtime::serialize_health_check(passed)["leftOutOfCopy"], core::Json(left_out));
}

TEST_F(ConsentedCheck, AProposalRecheckTakesTheProposalsProjectAndPlan) {
  auto context = std::make_shared<SourceContext>();
  context->snapshot = baseline_;
  context->project_space = *space_;
  Proposal proposal;
  proposal.source_context = context;
  PlanRef plan;
  plan.files = {app::PlanFile{std::string(testing::kLibPath), testing::kLib, testing::kBrokenLib,
                              core::sha256_label(testing::kBrokenLib), core::sha256_label(testing::kLib)}};
  HealthCheckInputs further = inputs(std::nullopt);
  further.dialog_suppressed = true;
  auto result = recheck_proposal_health(proposal, plan, std::move(further));
  ASSERT_TRUE(result.has_value()) << result.error().message;
  ASSERT_TRUE(result->test.has_value());
  EXPECT_EQ(result->test->exit_code, 101u);

  proposal.source_context = std::make_shared<SourceContext>();
  auto without_project = recheck_proposal_health(proposal, plan, inputs(std::nullopt));
  ASSERT_FALSE(without_project.has_value());
  EXPECT_EQ(without_project.error().message, "เปิด Project Space ก่อน Apply");
}

}  // namespace
}  // namespace kovra::app
