/*
 * Decides whether a coding-environment reply and a confirmed execution binding fit the request at
 * hand. check_environment_receipt works from the outside in: the reply's own members, then the
 * ticket's header and scope, then the workspace hash that check_environment_current_files
 * recomputes from the request, and last the ticket's times. check_execution_binding is separate
 * and is the one place that reads a clock. Members are looked up through member_or_null, so an
 * absent one is handled as null, and no state is kept between calls.
 */
#include "app/chat/sources/environment_receipt.hpp"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <map>
#include <vector>

#include "app/api/settings.hpp"
#include "app/chat/admission/chat_errors.hpp"
#include "app/chat/sources/source_checks.hpp"
#include "core/hash.hpp"
#include "core/result.hpp"

namespace kovra::app {
namespace {

constexpr std::string_view kHashPrefix = "sha256:";

using core::is_text;

// A fraction such as 1.0 or the text "1" yields no integer, and an empty optional never equals 1u.
bool is_integer_one(const core::Json& value) { return non_negative_integer(value) == 1u; }

// The ticket's scope is flat while the request nests two of the values, so the first three names
// are looked up in the request itself and the last two in its confirmed_intent.
bool scope_matches(const core::Json& scope, const core::Json& request) {
  const core::Json intent = member_or_null(request, "confirmed_intent");
  for (const char* name : {"project_id", "session_id", "client_request_id"}) {
    if (!core::equal(member_or_null(scope, name), member_or_null(request, name))) return false;
  }
  for (const char* name : {"execution_binding", "raw_intent_hash"}) {
    if (!core::equal(member_or_null(scope, name), member_or_null(intent, name))) return false;
  }
  return true;
}

bool ticket_times_valid(const core::Json& ticket) {
  const auto issued = non_negative_integer(member_or_null(ticket, "issued_at_ms"));
  const auto expires = non_negative_integer(member_or_null(ticket, "expires_at_ms"));
  // The order test comes before the subtraction, which would otherwise wrap on unsigned values.
  // Issued 1000 and expires 301000 give 300000 and pass; 301001 fails.
  return issued && expires && *expires > *issued &&
         *expires - *issued <= static_cast<std::uint64_t>(kEnvironmentTicketMaxMs);
}

bool ticket_header_matches(const core::Json& ticket, std::string_view command) {
  const std::string_view purpose =
      command == kEnvironmentInspect ? "READ_ENVIRONMENT_METADATA" : "CODING_ENVIRONMENT_FACTS";
  const core::Json binding = member_or_null(ticket, "binding");
  return is_integer_one(member_or_null(ticket, "schema_version")) &&
         is_text(member_or_null(ticket, "authority"), kCodingEnvironmentAuthority) &&
         is_text(member_or_null(ticket, "purpose"), purpose) && binding.is_string() &&
         !binding.get_ref<const std::string&>().empty();
}

// std::from_chars takes no plus sign, so one is removed first; a second one fails the digit test.
// all_of is true for an empty text, hence the separate test for it. A number past 64 bits makes
// from_chars report an error and yields nullopt.
std::optional<std::uint64_t> parse_expiry_seconds(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty() || !std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

bool is_hex_digits(std::string_view text, std::size_t count) {
  return text.size() == count && std::ranges::all_of(text, [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
         });
}

// Empty pieces are kept, so "v2..x" gives three parts with an empty middle one. The parts are
// views into the text and last only as long as the string behind it.
std::vector<std::string_view> split_dots(std::string_view text) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    const std::size_t dot = text.find('.', start);
    parts.push_back(text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) return parts;
    start = dot + 1;
  }
}

}  // namespace

bool is_environment_record(const core::Json& reply, std::string_view command) {
  return is_integer_one(member_or_null(reply, "schema_version")) &&
         is_text(member_or_null(reply, "authority"), kCodingEnvironmentAuthority) &&
         is_text(member_or_null(reply, "command"), command) &&
         non_negative_integer(member_or_null(reply, "provider_attempts")) == 0u;
}

std::expected<std::string, core::ApiError> check_environment_current_files(const core::Json& request) {
  const core::Json files = member_or_null(request, "current_files");
  if (!files.is_array()) return std::unexpected(invalid_input(std::string(kEnvironmentInventoryMissing)));
  std::map<std::string, std::string> inventory;  // ordered by the bytes of the path
  for (const core::Json& file : files) {
    const core::Json path = member_or_null(file, "path");
    if (!path.is_string()) return std::unexpected(invalid_input(std::string(kEnvironmentPathMissing)));
    const core::Json hash = member_or_null(file, "content_hash");
    if (!hash.is_string()) return std::unexpected(invalid_input(std::string(kEnvironmentHashMissing)));
    std::string_view hash_text = hash.get_ref<const std::string&>();
    if (hash_text.starts_with(kHashPrefix)) hash_text.remove_prefix(kHashPrefix.size());
    inventory[path.get<std::string>()] = std::string(hash_text);
  }
  // An empty list gets the hash of a fixed word, not of an encoded empty array.
  if (inventory.empty()) return core::sha256_label("EMPTY_PROJECT");
  core::Json pairs = core::Json::array();
  // The map yields paths in byte order with one hash each, which is what makes the encoded pairs
  // independent of the order in the request.
  for (const auto& [path, hash] : inventory) pairs.push_back(core::Json::array({path, hash}));
  std::string encoded;
  // An exception from the encoding is turned into a refusal, as this function reports its errors
  // through std::expected.
  try {
    encoded = core::canonical(pairs);
  } catch (const std::exception&) {
    return std::unexpected(invalid_input(std::string(kEnvironmentInventoryEncodeFailed)));
  }
  return core::sha256_label(encoded);
}

std::expected<void, core::ApiError> check_environment_receipt(const core::Json& request,
                                                              const core::Json& reply,
                                                              std::string_view command) {
  if (!is_environment_record(reply, command)) {
    return std::unexpected(invalid_input(std::string(kEnvironmentResponseUnsupported)));
  }
  const core::Json context =
      command == kEnvironmentInspect ? reply : member_or_null(reply, "environment_context");
  const core::Json ticket = member_or_null(context, "ticket");
  const core::Json scope = member_or_null(ticket, "scope");
  const auto differs = [] { return std::unexpected(invalid_input(std::string(kEnvironmentReceiptDiffers))); };
  if (!ticket_header_matches(ticket, command) || !scope.is_object() || !scope_matches(scope, request)) {
    return differs();
  }
  // The hash is computed only after header and scope have matched, so a wrong ticket is reported
  // as a differing receipt even when the inventory is incomplete. With a matching scope the
  // inventory's own error passes through.
  const std::string workspace_hash = KOVRA_TRY(check_environment_current_files(request));
  if (!is_text(member_or_null(scope, "workspace_hash"), workspace_hash) || !ticket_times_valid(ticket)) {
    return differs();
  }
  return {};
}

bool check_execution_binding(const core::Json& confirmed_intent, bool fixture,
                             std::optional<core::Instant> permission_granted_at, const core::Clock& clock) {
  if (fixture) return true;
  const core::Json binding = member_or_null(confirmed_intent, "execution_binding");
  if (!binding.is_string()) return false;
  const std::vector<std::string_view> parts = split_dots(binding.get_ref<const std::string&>());
  if (parts.size() != 3) return false;
  const auto confirmed_at = non_negative_integer(member_or_null(confirmed_intent, "confirmed_at"));
  if (!confirmed_at || !permission_granted_at) return false;
  // confirmed_at is in milliseconds and is rounded down: 1700000000999 becomes 1700000000.
  const std::uint64_t confirmed_seconds = *confirmed_at / 1000;
  const auto expiry = parse_expiry_seconds(parts[1]);
  if (parts[0] != "v2" || !is_hex_digits(parts[2], 64) || !expiry) return false;
  // Passing this line makes the subtraction below positive. The sum cannot wrap, since
  // confirmed_seconds is a 64-bit value already divided by 1000.
  if (*expiry <= confirmed_seconds || *expiry > confirmed_seconds + kExecutionBindingMaxSeconds) return false;
  const long long elapsed = whole_seconds_between(*permission_granted_at, clock.now());
  // With a span of 300, 299 elapsed seconds pass and 300 do not. A negative elapsed would turn
  // into a huge unsigned value and be refused.
  return static_cast<std::uint64_t>(elapsed) < *expiry - confirmed_seconds;
}

bool has_node_manifest(const core::Json& files) {
  if (!files.is_array()) return false;
  return std::ranges::any_of(files, [](const core::Json& file) {
    const core::Json path = member_or_null(file, "path");
    if (!path.is_string()) return false;
    const std::string& text = path.get_ref<const std::string&>();
    // The slash in the suffix keeps names such as "mypackage.json" from matching.
    return text == "package.json" || text.ends_with("/package.json");
  });
}

}  // namespace kovra::app
