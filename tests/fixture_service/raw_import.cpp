/*
 * Answers the two steps of a draft import, prepare and commit, with a record computed from the
 * request body. Both handlers share one script and go through record_for, which parses the draft,
 * copies its files and hashes the text and the manifest; the script's members are laid over the
 * result last. No state passes from prepare to commit, so the commit must carry the draft again.
 */
#include "tests/fixture_service/raw_import.hpp"

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "tests/fixture_service/authority.hpp"

namespace kovra::fixture {
namespace {

Reply rejected(std::string_view message) {
  return Reply::json(
      400, nlohmann::json{{"error", {{"code", "RAW_IMPORT_REJECTED"}, {"message", message}}}}.dump());
}

// The record for a request, or nothing when the draft is not one.
std::optional<nlohmann::json> record_for(const nlohmann::json& sent, std::string_view command) {
  // A body that failed to parse arrives as a discarded value, for which contains() is false, so it
  // ends here too.
  if (!sent.contains("raw_draft") || !sent["raw_draft"].is_string()) return std::nullopt;
  const std::string raw = sent["raw_draft"].get<std::string>();
  const nlohmann::json draft = nlohmann::json::parse(raw, nullptr, false);
  if (!draft.is_object() || draft.value("format", "") != "KOVRA-DRAFT-1" || !draft.contains("files") ||
      !draft["files"].is_array())
    return std::nullopt;
  nlohmann::json files = nlohmann::json::array();
  std::string manifest;
  for (const nlohmann::json& file : draft["files"]) {
    if (!file.is_object()) return std::nullopt;
    const std::string path = file.value("relative_path", "");
    const std::string hash = file.value("content_hash", "");
    // The newline goes between entries, not after the last: files a and b with hashes h1 and h2
    // give "a:h1\nb:h2", in the draft's order.
    if (!files.empty()) manifest += '\n';
    manifest += path + ":" + hash;
    files.push_back(
        {{"relative_path", path}, {"content", file.value("content", "")}, {"content_hash", hash}});
  }
  return nlohmann::json{{"authority", "SERVER_RAW_IMPORT"},
                        {"schema_version", 1},
                        {"command", command},
                        {"project_id", sent.value("project_id", nlohmann::json())},
                        {"request_id", sent.value("request_id", nlohmann::json())},
                        {"raw_hash", sha256_label_of(raw)},
                        {"provider_attempts", 0},
                        {"files", std::move(files)},
                        {"manifest_hash", sha256_label_of(manifest)}};
}

}  // namespace

void serve_raw_import(FixtureService& service, RawImportScript script) {
  // The handlers outlive this call, so they hold the script jointly.
  auto shared = std::make_shared<RawImportScript>(std::move(script));
  service.route(std::string(kRawImportPrepareRoute), [shared](const RecordedRequest& request) {
    if (shared->refuse_prepare) return rejected("ไฟล์ไม่ใช่ต้นร่างที่นำเข้าได้");
    auto record = record_for(nlohmann::json::parse(request.body, nullptr, false), "PREPARED");
    if (!record) return rejected("ไฟล์ไม่ใช่ต้นร่างที่นำเข้าได้");
    (*record)["ticket"] = "ticket-1";
    lay_over_members(*record, shared->prepare);
    return Reply::json(200, record->dump());
  });
  service.route(std::string(kRawImportCommitRoute), [shared](const RecordedRequest& request) {
    const nlohmann::json sent = nlohmann::json::parse(request.body, nullptr, false);
    // The callback runs before both refusals, so it also sees a commit that is then rejected, and
    // a discarded value when the body is not JSON.
    if (shared->on_commit) shared->on_commit(sent);
    if (shared->refuse_commit) return rejected("ตั๋วนำเข้าหมดอายุ");
    auto record = record_for(sent, "COMMIT_AUTHORIZED");
    if (!record) return rejected("ไฟล์ไม่ใช่ต้นร่างที่นำเข้าได้");
    lay_over_members(*record, shared->commit);
    return Reply::json(200, record->dump());
  });
}

}  // namespace kovra::fixture
