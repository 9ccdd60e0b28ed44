// "/v1/apply/create-project-plan" and "/v1/apply/modify-project-plan" of the fixture service: answer
// an apply-plan request with a plan bound to it (project and issue ids and raw intent hash copied from
// the request), its files in the scripted order with correct content hashes, the original hashes of
// the originals the request sent (modify) and the manifest hash over them, so a test only names the
// files. `plan` lays members over the finished record to break one binding.
#pragma once
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/fixture_service/fixture_service.hpp"

namespace kovra::fixture {

inline constexpr std::string_view kCreatePlanRoute = "/v1/apply/create-project-plan";
inline constexpr std::string_view kModifyPlanRoute = "/v1/apply/modify-project-plan";

struct PlannedFile {
  std::string path;
  std::string content;
  // Modify only: the original the manifest names. Absent: the request's original of the same uri
  // (or "" when the request sent none for that path).
  std::optional<std::string> original;
};

struct ApplyPlanScript {
  std::vector<PlannedFile> files;
  nlohmann::json plan = nlohmann::json::object();  // laid over the record; a null member removes it
  nlohmann::json retention = {{"policy", "KEEP_SOURCE_HISTORY"}};
  // Runs when the request arrives, before the answer (a test replaces the proposal or cancels here).
  std::function<void(const nlohmann::json& sent)> on_request;
  std::chrono::milliseconds delay{0};  // before the answer's head
};

// The plan record for a request body: "create" decides the decision and the manifest form.
nlohmann::json build_apply_plan(const nlohmann::json& sent, const std::vector<PlannedFile>& files,
                                bool create, const nlohmann::json& retention);

// The handler of one of the two routes (create when `create`).
FixtureService::Handler apply_plan(ApplyPlanScript script, bool create);

}  // namespace kovra::fixture
