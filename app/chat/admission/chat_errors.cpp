/*
 * Builds the errors and reads the JSON records that the request checks of this directory and its
 * neighbours share. `member_or_null` is the base of the record checks: they look members up
 * through it, so a record of the wrong shape gives null and fails a comparison with a fixed value
 * instead of throwing. Nothing here keeps state, so calls may come in any order.
 */
#include "app/chat/admission/chat_errors.hpp"

#include <utility>

#include "app/dispatcher.hpp"

namespace kovra::app {
namespace {

constexpr std::string_view kDocumentPrefix = "KOVRA-DOCUMENT-";

}  // namespace

core::ApiError native_facts_encode_error() { return core::not_sent_error("INVALID_INPUT", "Native facts encode failed"); }
core::ApiError tool_error_encode_error() { return core::not_sent_error("INVALID_INPUT", "Tool error encode failed"); }
core::ApiError health_receipt_error() { return core::not_sent_error("INVALID_INPUT", "Health receipt ไม่พร้อม"); }
core::ApiError projects_lock_error() { return core::not_sent_error("INVALID_INPUT", "Project Space ไม่พร้อม"); }
core::ApiError api_host_not_ready_error() { return core::not_sent_error("INVALID_INPUT", "API host ไม่พร้อม"); }
core::ApiError memory_unavailable_error(std::string message) {
  return core::not_sent_error("MEMORY_UNAVAILABLE", std::move(message));
}
core::ApiError memory_prepare_failed_error(std::string message) {
  return core::ApiError::create("MEMORY_PREPARE_FAILED", std::move(message), core::kOutcomeNotWritten);
}

core::ApiError invalid_input_from_error(std::string text) { return invalid_input_from_text(std::move(text)); }

// The result is a copy, not a reference into `value`, so it may outlive the record it came from
// and a nested lookup on a temporary is sound.
core::Json member_or_null(const core::Json& value, std::string_view name) {
  if (!value.is_object()) return nullptr;
  auto found = value.find(std::string(name));
  return found == value.end() ? core::Json(nullptr) : *found;
}

bool non_empty_text(const core::Json& value) {
  return value.is_string() && !value.get_ref<const std::string&>().empty();
}

// Two number kinds must be accepted: 7 held as unsigned leaves at the first test, 7 held as signed
// at the second. -1 fails the sign test, and 7.0 is a float, which neither test admits.
std::optional<std::uint64_t> non_negative_integer(const core::Json& value) {
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  if (value.is_number_integer() && value.get<std::int64_t>() >= 0) return value.get<std::int64_t>();
  return std::nullopt;
}

bool document_receipt_matches(const core::Json& documents, const std::vector<core::Json>& sent_evidence) {
  // Equal sizes are required first, which keeps `documents[i]` in range below.
  if (!documents.is_array() || documents.size() != sent_evidence.size()) return false;
  for (std::size_t i = 0; i < sent_evidence.size(); ++i) {
    if (!core::equal(member_or_null(documents[i], "name"), member_or_null(sent_evidence[i], "name")) ||
        !core::equal(member_or_null(documents[i], "content_hash"),
                     member_or_null(sent_evidence[i], "content_hash"))) {
      return false;
    }
  }
  return true;
}

bool is_document_reference(const core::Json& reference) {
  const core::Json content = member_or_null(reference, "content");
  return content.is_string() && content.get_ref<const std::string&>().starts_with(kDocumentPrefix);
}

// True as soon as one path is missing from the inventory: with "a.cpp" listed, {"a.cpp", "b.cpp"}
// gives true at "b.cpp". No paths gives false, whatever the inventory holds.
bool reads_outside_inventory(const std::vector<std::string>& paths, const core::Json& inventory) {
  if (paths.empty()) return false;
  const core::Json files = member_or_null(inventory, "current_files");
  // Without a list no path can be shown to be inside, so the answer is true.
  if (!files.is_array()) return true;
  for (const std::string& path : paths) {
    const bool listed = std::ranges::any_of(files, [&path](const core::Json& file) {
      const core::Json listed_path = member_or_null(file, "path");
      return listed_path.is_string() && listed_path.get_ref<const std::string&>() == path;
    });
    if (!listed) return true;
  }
  return false;
}

core::Json web_diagnostic_or_default(std::optional<core::Json> diagnostic, std::string_view reason) {
  if (diagnostic && !diagnostic->is_null()) return std::move(*diagnostic);
  return core::Json{{"phase", "SEARCH"}, {"reason", reason}, {"native_tool", "Kovra_web_search"}};
}

bool text_is(const core::Json& value, std::string_view text) {
  return value.is_string() && value.get_ref<const std::string&>() == text;
}

// An empty list of names matches, and a name absent from both records matches as null against
// null.
bool fields_match(const std::vector<std::string_view>& names, const core::Json& a, const core::Json& b) {
  return std::ranges::all_of(names, [&](std::string_view name) {
    return core::equal(member_or_null(a, name), member_or_null(b, name));
  });
}

}  // namespace kovra::app
