/*
 * Answers apply-plan requests with a record computed from the request and the scripted files. The
 * handler parses the body, runs the test's hook, builds the plan and lays the scripted members
 * over it last. Hashes are therefore computed before the overlay and not renewed after it, which
 * is how a test gets a plan that contradicts itself.
 */
#include "tests/fixture_service/apply_plan.hpp"

#include <utility>

#include "tests/fixture_service/authority.hpp"

namespace kovra::fixture {
namespace {

// The script's original wins over the request's; among the request's entries the first with a
// matching uri and text content counts. Entries must be objects, since value() throws on other
// types.
std::string original_of(const nlohmann::json& sent, const PlannedFile& file) {
  if (file.original) return *file.original;
  if (!sent.contains("original_files") || !sent["original_files"].is_array()) return {};
  for (const nlohmann::json& original : sent["original_files"]) {
    if (original.value("uri", "") == file.path && original.contains("content") &&
        original["content"].is_string())
      return original["content"].get<std::string>();
  }
  return {};
}

}  // namespace

nlohmann::json build_apply_plan(const nlohmann::json& sent, const std::vector<PlannedFile>& files,
                                bool create, const nlohmann::json& retention) {
  nlohmann::json out = nlohmann::json::array();
  std::string manifest;
  for (std::size_t i = 0; i < files.size(); ++i) {
    const PlannedFile& file = files[i];
    nlohmann::json object{{"relative_path", file.path},
                          {"content", file.content},
                          {"content_hash", sha256_label_of(file.content)}};
    // The separator goes before every file but the first, so the manifest has no trailing newline.
    // Two created files give "a:H1\nb:H2"; a modified one gives "a:OLD:NEW", with full "sha256:"
    // labels for the hashes. File order changes the manifest hash.
    if (i > 0) manifest += '\n';
    manifest += file.path + ":";
    if (!create) {
      const std::string original_hash = sha256_label_of(original_of(sent, file));
      object["original_content_hash"] = original_hash;
      manifest += original_hash + ":";
    }
    manifest += sha256_label_of(file.content);
    out.push_back(std::move(object));
  }
  // An id or hash the request lacks appears as null instead of being left out.
  return nlohmann::json{{"authority", "SERVER_APPLY_ENGINE"},
                        {"decision", create ? "CREATE_PROJECT_APPROVED" : "MODIFY_PROJECT_APPROVED"},
                        {"project_id", sent.value("project_id", nlohmann::json())},
                        {"issue_id", sent.value("issue_id", nlohmann::json())},
                        {"raw_intent_hash", sent.value("raw_intent_hash", nlohmann::json())},
                        {"files", std::move(out)},
                        {"manifest_hash", sha256_label_of(manifest)},
                        {"retention", retention}};
}

FixtureService::Handler apply_plan(ApplyPlanScript script, bool create) {
  return [script = std::move(script), create](const RecordedRequest& request) -> Reply {
    const nlohmann::json sent = nlohmann::json::parse(request.body, nullptr, false);
    if (!sent.is_object()) return Reply::json(400, R"({"error":"bad request"})");
    if (script.on_request) script.on_request(sent);
    nlohmann::json record = build_apply_plan(sent, script.files, create, script.retention);
    lay_over_members(record, script.plan);
    Reply reply = Reply::json(200, record.dump());
    reply.head_delay = script.delay;
    return reply;
  };
}

}  // namespace kovra::fixture
