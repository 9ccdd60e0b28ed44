/*
 * Decides whether a record from the service may be used as a write plan. The checks go from the
 * outside in: first the members that bind the record to this request, then each file, then the
 * rules for the plan as a whole, and last the manifest hash recomputed from the accepted files.
 * The first failure ends the check, so its message names the earliest problem and no partial plan
 * is returned.
 */
#include "app/imports/raw_import_record.hpp"

#include <utility>

#include "core/hash.hpp"
#include "core/result.hpp"

namespace kovra::app {
namespace {

using core::fail;

// The member, or null when absent (or when `object` is no object).
const core::Json& record_member(const core::Json& object, std::string_view key) {
  // Static, so the returned reference stays valid after the call. An absent member then fails the
  // callers' type tests just like a null one.
  static const core::Json kNull;
  if (!object.is_object()) return kNull;
  auto found = object.find(std::string(key));
  return found == object.end() ? kNull : *found;
}

using core::is_text;

// An integer equal to `expected`; 1.0 is not the integer 1.
bool is_integer_value(const core::Json& value, std::int64_t expected) {
  return value.is_number_integer() && core::equal(value, core::Json(expected));
}

bool is_bound(const core::Json& record, std::string_view project_id, std::string_view request_id,
              std::string_view raw_text, std::string_view expected_command) {
  // The draft hash is computed here from the text that was sent, so a difference of one space is
  // enough to refuse. All mismatches share one message.
  return is_text(record_member(record, "authority"), kRawImportAuthority) &&
         is_integer_value(record_member(record, "schema_version"), 1) &&
         is_text(record_member(record, "command"), expected_command) &&
         is_text(record_member(record, "project_id"), project_id) &&
         is_text(record_member(record, "request_id"), request_id) &&
         is_text(record_member(record, "raw_hash"), core::sha256_label(raw_text)) &&
         is_integer_value(record_member(record, "provider_attempts"), 0);
}

std::expected<runtime::PlanFile, std::string> plan_file(const core::Json& element) {
  const core::Json& path = record_member(element, "relative_path");
  // Each type is tested before its get<std::string>(), which would throw on another type.
  if (!path.is_string()) return fail(kRecordPathMissing);
  const core::Json& content = record_member(element, "content");
  if (!content.is_string()) return fail(kRecordContentMissing);
  const core::Json& hash = record_member(element, "content_hash");
  if (!hash.is_string()) return fail(kRecordHashMissing);
  // No original hash: the plan treats the file as new.
  runtime::PlanFile file{path.get<std::string>(), content.get<std::string>(), hash.get<std::string>(),
                         std::nullopt};
  // Compared as plain text, so the same digest in upper-case letters does not match.
  if (file.content_hash != core::sha256_label(file.content)) return fail(kRecordHashMismatch);
  return file;
}

}  // namespace

// An empty plan gives an empty string, and one file gives a line without a line feed.
std::string raw_import_manifest(std::span<const runtime::PlanFile> plan) {
  std::string manifest;
  for (std::size_t i = 0; i < plan.size(); ++i) {
    if (i > 0) manifest += '\n';
    manifest += plan[i].relative_path + ":" + plan[i].content_hash;
  }
  return manifest;
}

std::expected<std::vector<runtime::PlanFile>, std::string> check_raw_import_authority(
    const core::Json& record, std::string_view project_id, std::string_view request_id,
    std::string_view raw_text, std::string_view expected_command) {
  if (!is_bound(record, project_id, request_id, raw_text, expected_command))
    return fail(kRecordBindingMismatch);
  const core::Json& files = record_member(record, "files");
  if (!files.is_array()) return fail(kRecordFilesMissing);
  std::vector<runtime::PlanFile> plan;
  plan.reserve(files.size());
  // Record order is kept, because the manifest depends on it.
  for (const core::Json& element : files) {
    auto file = plan_file(element);
    if (!file) return std::unexpected(std::move(file.error()));
    plan.push_back(std::move(*file));
  }
  if (auto valid = runtime::validate_import_plan(plan); !valid) return std::unexpected(valid.error().message);
  const core::Json& manifest_hash = record_member(record, "manifest_hash");
  // Each content hash was matched to its content above, so this one comparison also covers the
  // contents, the paths and their order.
  if (!is_text(manifest_hash, core::sha256_label(raw_import_manifest(plan))))
    return fail(kRecordManifestMismatch);
  return plan;
}

}  // namespace kovra::app
