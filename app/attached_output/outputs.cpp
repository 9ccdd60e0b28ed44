/*
 * Checks the file record that a Save As turn brings back, stores accepted ones and hands out
 * copies by id. At the end of a turn bind_attached_output decides whether an output is due and
 * passes the result to check_attached_output, which appends to the guarded queue;
 * find_attached_output later reads from that queue. A refused record never reaches the queue.
 */
#include "app/attached_output/outputs.hpp"

#include <utility>

#include "core/hash.hpp"
#include "core/ids.hpp"
#include "runtime/evidence/evidence_request.hpp"

namespace kovra::app {
namespace {

// Counted in bytes, not characters: 100,000 bytes pass and 100,001 are refused. Thai letters take
// three bytes each in UTF-8, so at most 33,333 of them fit.
constexpr std::size_t kMaxContentBytes = 100'000;

// A missing key or a non-object yields a shared null, so lookups can be chained: without a record,
// "content" also reads as null and fails the text test. Otherwise the reference points into
// `object`, which must outlive it.
const core::Json& output_member(const core::Json& object, std::string_view key) {
  static const core::Json kNull;
  if (!object.is_object()) return kNull;
  auto found = object.find(std::string(key));
  return found == object.end() ? kNull : *found;
}

using core::is_text;

}  // namespace

std::expected<std::string, std::string> check_attached_output(
    Outputs& outputs, std::string_view name_space, const std::vector<runtime::evidence::EvidenceItem>& items,
    const core::Json& result) {
  const auto source = runtime::evidence::first_text_evidence(items);
  if (!source) return std::unexpected(std::string(kNoSaveAsText));
  const core::Json& record = output_member(result, "attached_output");
  const core::Json& content = output_member(record, "content");
  if (!content.is_string()) return std::unexpected(std::string(kOutputIncomplete));
  const std::string& text = content.get_ref<const std::string&>();
  const core::Json& write_allowed = output_member(record, "project_write_allowed");
  // Both hashes are recomputed from the texts at hand, which ties the record to the attached
  // source and to its own content. The write flag must be present and false; leaving it out is a
  // mismatch too.
  const bool matches = is_text(output_member(record, "authority"), "SERVER_ATTACHED_OUTPUT") &&
                       is_text(output_member(record, "name"), source->first) &&
                       is_text(output_member(record, "source_hash"), core::sha256_label(source->second)) &&
                       is_text(output_member(record, "content_hash"), core::sha256_label(text)) &&
                       write_allowed.is_boolean() && !write_allowed.get<bool>() &&
                       is_text(output_member(record, "save_mode"), "SAVE_AS") && !text.empty() &&
                       text.size() <= kMaxContentBytes && text.find('\0') == std::string::npos;
  if (!matches) return std::unexpected(std::string(kOutputMismatch));

  // Built before the lock is taken, so hashing and copying do not hold up other users of the
  // queue.
  AttachedOutput output{core::new_uuid_v4(),
                        std::string(name_space),
                        source->first,
                        source->second,
                        text,
                        core::sha256_label(source->second),
                        core::sha256_label(text)};
  // Copied now because the output is moved into the queue below.
  std::string id = output.id;
  // Room is made before the push: with eight stored, the oldest leaves and the new one brings the
  // count back to eight.
  auto queue = outputs.queue.lock();
  if (!queue) return std::unexpected(std::string(kOutputsNotReady));
  while ((*queue)->size() >= kMaxAttachedOutputs) (*queue)->pop_front();
  (*queue)->push_back(std::move(output));
  return id;
}

std::expected<AttachedOutput, std::string> find_attached_output(Outputs& outputs, std::string_view id,
                                                                std::string_view name_space) {
  auto queue = outputs.queue.lock();
  if (!queue) return std::unexpected(std::string(kOutputsNotReady));
  for (const AttachedOutput& output : **queue) {
    // An id from another namespace gets the same answer as an unknown one. The copy stays valid
    // after the queue drops its entry.
    if (output.id == id && output.name_space == name_space) return output;
  }
  return std::unexpected(std::string(kOutputNotFound));
}

void bind_attached_output(Outputs& outputs, const core::Json& request,
                          const std::vector<runtime::evidence::EvidenceItem>* items, core::Json& result) {
  if (!result.is_object()) return;
  // Erased before any early return, so an id left in the result can only be one made here.
  result.erase("desktop_file_output_id");
  const auto intent = request.find("confirmed_intent");
  const bool save_as = intent != request.end() && intent->is_object() &&
                       intent->contains("attachment_output_name") &&
                       (*intent)["attachment_output_name"].is_string();
  const auto server_error = result.find("server_error");
  // A server_error that is present but null counts as no error.
  if (!save_as || items == nullptr || (server_error != result.end() && !server_error->is_null())) return;
  const auto project_id = request.find("project_id");
  const std::string name_space =
      project_id != request.end() && project_id->is_string() ? project_id->get<std::string>() : std::string();
  auto id = check_attached_output(outputs, name_space, *items, result);
  if (id) {
    result["desktop_file_output_id"] = std::move(*id);
    return;
  }
  result["server_error"] = kAttachedOutputInvalid;
  result["attached_output_error"] = std::move(id.error());
}

core::OrderedJson attached_output_json(const AttachedOutput& output) {
  core::OrderedJson out = core::OrderedJson::object();
  out["id"] = output.id;
  out["namespace"] = output.name_space;
  out["name"] = output.name;
  out["original"] = output.original;
  out["content"] = output.content;
  out["originalHash"] = output.original_hash;
  out["contentHash"] = output.content_hash;
  return out;
}

}  // namespace kovra::app
