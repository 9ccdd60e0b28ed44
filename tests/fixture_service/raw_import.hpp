// "/v1/desktop/import-raw/prepare" and "/v1/desktop/import-raw/commit" of the fixture service: reads
// the draft the desktop sent as the service does (the JSON object with "format" "KOVRA-DRAFT-1" and
// its "files") and answers a "SERVER_RAW_IMPORT" record bound to the request (project and request ids,
// the hash of the exact draft text), the draft's files as they stand in it (hashes copied, not
// recomputed, so a tampered draft reaches the desktop's checks) and the manifest hash over them. A
// text that is no draft, or a script that says so, is refused with RAW_IMPORT_REJECTED.
#pragma once
#include <functional>
#include <string_view>

#include <nlohmann/json.hpp>

#include "tests/fixture_service/fixture_service.hpp"

namespace kovra::fixture {

inline constexpr std::string_view kRawImportPrepareRoute = "/v1/desktop/import-raw/prepare";
inline constexpr std::string_view kRawImportCommitRoute = "/v1/desktop/import-raw/commit";

struct RawImportScript {
  bool refuse_prepare = false;
  bool refuse_commit = false;
  // Laid over the finished records (a null member removes it).
  nlohmann::json prepare = nlohmann::json::object();
  nlohmann::json commit = nlohmann::json::object();
  // Runs when the commit arrives, before the answer (a test fills the target folder here).
  std::function<void(const nlohmann::json& sent)> on_commit;
};

// Routes both paths of `service` to the script.
void serve_raw_import(FixtureService& service, RawImportScript script);

}  // namespace kovra::fixture
