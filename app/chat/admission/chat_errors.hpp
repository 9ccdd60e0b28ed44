// The errors the chat commands build from failures of lower steps, and the small readers of the
// JSON records they exchange with the service, written once so every caller produces the same codes,
// messages and outcomes. JSON equality here is core::equal: 1 and 1.0 differ, a missing member reads
// as null.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/api_error.hpp"
#include "core/json.hpp"

namespace kovra::app {

// Outcome "not_sent", no status, no body; memory_prepare_failed_error has outcome "not_written".
core::ApiError native_facts_encode_error();
core::ApiError tool_error_encode_error();
core::ApiError health_receipt_error();
core::ApiError projects_lock_error();
core::ApiError api_host_not_ready_error();
core::ApiError memory_unavailable_error(std::string message);
core::ApiError memory_prepare_failed_error(std::string message);
// A lower layer's refusal text as INVALID_INPUT, outcome "not_sent", the text as message (the
// dispatcher's invalid_input_from_text; the runtime checks and the raw import use this name).
core::ApiError invalid_input_from_error(std::string text);

// Member lookup: null when the value is not an object or the member is absent.
core::Json member_or_null(const core::Json& value, std::string_view name);

// A JSON string of at least one byte.
bool non_empty_text(const core::Json& value);

// A JSON string equal to the text, byte for byte.
bool text_is(const core::Json& value, std::string_view text);

// The value of a JSON integer of 0 or more; nothing for a fraction, a negative number or anything else.
std::optional<std::uint64_t> non_negative_integer(const core::Json& value);

// The receipt's "documents" lists the sent evidence elements in order, by "name" and "content_hash".
bool document_receipt_matches(const core::Json& documents, const std::vector<core::Json>& sent_evidence);

// The reference's "content" is a text beginning "KOVRA-DOCUMENT-": an attached document, not code.
bool is_document_reference(const core::Json& reference);

bool reads_outside_inventory(const std::vector<std::string>& paths, const core::Json& inventory);

// The diagnostic when there is one, else the search phase's own with `reason`.
core::Json web_diagnostic_or_default(std::optional<core::Json> diagnostic, std::string_view reason);

bool fields_match(const std::vector<std::string_view>& names, const core::Json& a, const core::Json& b);

}  // namespace kovra::app
