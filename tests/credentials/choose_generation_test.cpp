// choose_generation against the loopback fixture service: the authority request it sends, the
// checks of the service's record, and that nothing changes unless the choice is saved.
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "app/api/api.hpp"
#include "app/api/credentials.hpp"
#include "core/hash.hpp"
#include "tests/fixture_service/fixture_service.hpp"

namespace kovra::app {
namespace {

namespace fs = std::filesystem;
using core::Json;

constexpr const char* kRoute = "/v1/desktop/authority/decide";

class ChooseGeneration : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/kovra-generation-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    root_ = pattern;
    ASSERT_TRUE(service_.start().has_value());
    service_.route(kRoute, [this](const fixture::RecordedRequest& request) {
      // A correctly bound record, which each case then changes.
      const Json sent = Json::parse(request.body);
      Json record = {{"authority", "SERVER_DESKTOP_AUTHORITY"},
                     {"schema_version", 1},
                     {"project_id", sent["project_id"]},
                     {"request_id", sent["request_id"]},
                     {"kind", sent["kind"]},
                     {"request_hash", core::sha256_label(request.body)},
                     {"command", "SELECT_GENERATION"},
                     {"profile", sent["observations"]["profile"]}};
      std::function<void(Json&)> edit;
      {
        std::lock_guard lock(mutex_);
        edit = edit_;
      }
      if (edit) edit(record);
      return fixture::Reply::json(200, record.dump());
    });
    fs::create_directories(folder());
    std::ofstream(settings_path()) << R"({"origin":")" << service_.origin()
                                   << R"(","profile":"claude","effort":"high"})";
    api_ = *load_api_state(settings_path());
    ASSERT_TRUE(write_credential(*credential_target(current(), "kovra"),
                                 core::SecretString(std::string_view("kovra-generation-key")))
                    .has_value());
  }
  void TearDown() override {
    service_.stop();
    fs::remove_all(root_);
  }
  fs::path folder() const { return root_ / "com.kovra.desktop"; }
  fs::path settings_path() const { return folder() / "connection.json"; }
  std::string file_text() const {
    std::ifstream in(settings_path(), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  Settings current() { return (*lock_api(*api_))->settings; }
  void answer_with(std::function<void(Json&)> edit) {
    std::lock_guard lock(mutex_);
    edit_ = std::move(edit);
  }

  fs::path root_;
  fixture::FixtureService service_;
  std::shared_ptr<Api> api_;
  std::mutex mutex_;
  std::function<void(Json&)> edit_;
};

TEST_F(ChooseGeneration, SendsTheChoiceAndSavesWhatTheServiceConfirmed) {
  answer_with([](Json& record) { record["effort"] = "auto"; });
  auto status = choose_generation(*api_, "zai-flash-47", std::nullopt);
  ASSERT_TRUE(status.has_value()) << status.error().message;
  EXPECT_EQ(status->settings.profile, "zai-flash-47");
  EXPECT_EQ(status->settings.effort, "auto");
  EXPECT_FALSE(status->settings.generation_mode.has_value());
  EXPECT_EQ(status->provider, "zai_general");
  EXPECT_EQ(file_text(), settings_to_file_text(status->settings));

  const auto requests = service_.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].header("x-api-key"), "kovra-generation-key");
  const Json sent = Json::parse(requests[0].body);
  EXPECT_EQ(sent["project_id"], api_->workspace_id);
  EXPECT_EQ(sent["kind"], "generation");
  EXPECT_EQ(sent["observations"], Json::parse(R"({"profile":"zai-flash-47","effort":null})"));
  EXPECT_TRUE(sent["request_id"].is_string());
}

TEST_F(ChooseGeneration, ChecksTheRecordBeforeAnythingChanges) {
  struct Case {
    std::string name;
    std::string profile;
    std::optional<std::string> effort;
    std::function<void(Json&)> edit;
    std::string error;  // empty: saved
    std::optional<std::string> saved_mode;
  };
  const Case cases[] = {
      {"effort outside the profile", "zai-flash-47", std::nullopt, [](Json& r) { r["effort"] = "high"; },
       "Effort ไม่อยู่ใน profile"},
      {"mode auto", "zai", "low",
       [](Json& r) {
         r["effort"] = "low";
         r["generation_mode"] = "auto";
       },
       "Server generation mode ไม่ถูกต้อง"},
      {"mode not a string", "zai", "low",
       [](Json& r) {
         r["effort"] = "low";
         r["generation_mode"] = true;
       },
       "Server generation mode ไม่ถูกต้อง"},
      {"other profile", "zai", "low",
       [](Json& r) {
         r["effort"] = "low";
         r["profile"] = "zai-53";
       },
       "Server generation response ไม่ตรงกับคำขอ"},
      {"other effort", "zai", "low", [](Json& r) { r["effort"] = "high"; },
       "Server generation response ไม่ตรงกับคำขอ"},
      {"other command", "zai", "low",
       [](Json& r) {
         r["effort"] = "low";
         r["command"] = "SOURCE_CHECK";
       },
       "Server generation response ไม่ตรงกับคำขอ"},
      {"no effort", "zai", std::nullopt, [](Json&) {}, "Server ไม่ส่งค่า effort"},
      {"effort not a string", "zai", std::nullopt, [](Json& r) { r["effort"] = 1; }, "Server ไม่ส่งค่า effort"},
      {"unbound record", "zai", "low",
       [](Json& r) {
         r["effort"] = "low";
         r["request_hash"] = "sha256:00";
       },
       "Server authority response binding ไม่ตรง"},
      {"schema 1.0", "zai", "low",
       [](Json& r) {
         r["effort"] = "low";
         r["schema_version"] = 1.0;
       },
       "Server authority response binding ไม่ตรง"},
      {"unknown profile", "Zai", "low", [](Json& r) { r["effort"] = "low"; }, "Profile ไม่รองรับ"},
      {"manual mode", "zai", "low",
       [](Json& r) {
         r["effort"] = "low";
         r["generation_mode"] = "manual";
       },
       "", "manual"},
      {"null mode", "zai", "max",
       [](Json& r) {
         r["effort"] = "max";
         r["generation_mode"] = nullptr;
       },
       "", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Settings before = current();
    const std::string before_file = file_text();
    answer_with(c.edit);
    auto got = choose_generation(*api_, c.profile, c.effort);
    if (c.error.empty()) {
      ASSERT_TRUE(got.has_value()) << got.error().message;
      EXPECT_EQ(got->settings.profile, c.profile);
      EXPECT_EQ(got->settings.generation_mode, c.saved_mode);
      EXPECT_EQ(file_text(), settings_to_file_text(got->settings));
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().message, c.error);
      // Each refusal follows the service's answer: the outcome says nothing was done with it, the
      // body that it was answered.
      EXPECT_EQ(got.error().outcome, "not_sent");
      EXPECT_EQ(got.error().body,
                std::optional<Json>(Json{{"reach_diagnostic", {{"service_answered", true}}}}));
      EXPECT_EQ(current(), before);
      EXPECT_EQ(file_text(), before_file);
    }
  }
}

TEST_F(ChooseGeneration, AChangeOfConnectionWhileTheServiceDecidesWins) {
  answer_with([this](Json& record) {
    record["effort"] = "low";
    // Another command saves a new connection while this request waits for the service.
    Settings other = current();
    other.profile = "deepseek-pro";
    other.effort = "max";
    EXPECT_TRUE(apply_connection_settings(*api_, other).has_value());
  });
  auto got = choose_generation(*api_, "zai", "low");
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message, "การเชื่อมต่อเปลี่ยนระหว่างรอ Server");
  EXPECT_EQ(current().profile, "deepseek-pro");
  EXPECT_EQ(current().effort, "max");
}

TEST_F(ChooseGeneration, TheSaveComparesInTheSameHoldingThatReplacesTheSettings) {
  // What choose_generation compared, then a configure_connection that finishes before its save.
  const Settings compared = current();
  Settings other = current();
  other.profile = "deepseek-pro";
  other.effort = "max";
  ASSERT_TRUE(apply_connection_settings(*api_, other).has_value());
  const std::string file_before = file_text();

  Settings chosen = compared;
  chosen.profile = "zai";
  chosen.effort = "low";
  auto got = apply_connection_settings(*api_, chosen, &compared);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message, "การเชื่อมต่อเปลี่ยนระหว่างรอ Server");
  EXPECT_EQ(current().profile, "deepseek-pro");
  EXPECT_EQ(file_text(), file_before);

  // Unchanged since the comparison: saved.
  const Settings now = current();
  auto saved = apply_connection_settings(*api_, chosen, &now);
  ASSERT_TRUE(saved.has_value()) << saved.error().message;
  EXPECT_EQ(current().profile, "zai");
}

TEST_F(ChooseGeneration, NeedsTheKovraKeyAndSendsNothingWithoutIt) {
  ASSERT_TRUE(delete_credential(*credential_target(current(), "kovra")).has_value());
  auto got = choose_generation(*api_, "zai", "low");
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().code, "MISSING_KEY");
  EXPECT_EQ(got.error().message, "ตั้ง Kovra key ก่อนส่ง");
  EXPECT_FALSE(got.error().body.has_value());
  EXPECT_TRUE(service_.requests().empty());
}

}  // namespace
}  // namespace kovra::app
