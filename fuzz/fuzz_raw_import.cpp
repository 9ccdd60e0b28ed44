// The check of the service's raw-import record with any JSON: the bytes are read as the record, and
// its bindings (authority, ids, draft hash) and every text file's content hash are set to what the
// request expects, so the fuzzer reaches the record's shape, its paths and the writer's plan rules.
// An accepted record is a plan of new files whose paths the project path rule accepts.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "app/imports/raw_import_record.hpp"
#include "core/hash.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace core = kovra::core;
  auto parsed = core::parse_json(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!parsed) return 0;
  core::Json record = std::move(*parsed);
  constexpr std::string_view raw = "KOVRA-DRAFT-1\n";
  if (record.is_object()) {
    record["authority"] = kovra::app::kRawImportAuthority;
    record["schema_version"] = 1;
    record["command"] = kovra::app::kRawImportPrepared;
    record["project_id"] = "project-1";
    record["request_id"] = "request-1";
    record["raw_hash"] = core::sha256_label(raw);
    record["provider_attempts"] = 0;
    if (auto files = record.find("files"); files != record.end() && files->is_array()) {
      std::string manifest;
      for (core::Json& file : *files) {
        if (!file.is_object() || !file.contains("content") || !file["content"].is_string()) continue;
        file["content_hash"] = core::sha256_label(file["content"].get<std::string>());
        if (file.contains("relative_path") && file["relative_path"].is_string()) {
          if (!manifest.empty()) manifest += '\n';
          manifest +=
              file["relative_path"].get<std::string>() + ":" + file["content_hash"].get<std::string>();
        }
      }
      record["manifest_hash"] = core::sha256_label(manifest);
    }
  }
  auto plan = kovra::app::check_raw_import_authority(record, "project-1", "request-1", raw,
                                                     kovra::app::kRawImportPrepared);
  if (!plan) return 0;
  for (const auto& file : *plan) {
    if (!kovra::runtime::is_safe_project_path(file.relative_path) || file.original_content_hash) std::abort();
    if (file.content_hash != core::sha256_label(file.content)) std::abort();
  }
  return 0;
}
