// The native tools the desktop runs for the service: one, the built-in web search "Kovra_web_search".
// The registry holds each tool's fixed definition (sent with an intent analysis when the user enabled
// web use) and its argument parser; it checks the local envelope of one permitted call (consent,
// identifiers, lifetime, arguments) and authorizes the call against it, spending the permission id.
//
// Spent permission ids live in a `SpentPermissions` set that the caller owns for the whole run (the
// Api state holds it), so a one-time permission is refused for the rest of the run whatever registry
// checks it. Failures are plain UPPER_SNAKE codes; the web-search run turns them into its refusal.
// Nothing here waits, reads or writes; lifetimes are measured on the monotonic clock only.
#pragma once
#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

#include "core/clock.hpp"
#include "core/json.hpp"

namespace kovra::runtime::web {

inline constexpr std::string_view kWebSearchTool = "Kovra_web_search";
inline constexpr std::size_t kMaxQueryChars = 512;
inline constexpr std::chrono::milliseconds kMaxToolLifetime{120'000};

inline constexpr std::string_view kToolDefinitionInvalid = "TOOL_DEFINITION_INVALID";
inline constexpr std::string_view kToolAlreadyRegistered = "TOOL_ALREADY_REGISTERED";
inline constexpr std::string_view kToolArgumentsInvalid = "TOOL_ARGUMENTS_INVALID";
inline constexpr std::string_view kToolNetworkConsentRequired = "TOOL_NETWORK_CONSENT_REQUIRED";
inline constexpr std::string_view kToolEnvelopeInvalid = "TOOL_ENVELOPE_INVALID";
inline constexpr std::string_view kToolNotRegistered = "TOOL_NOT_REGISTERED";
inline constexpr std::string_view kToolScopeInvalid = "TOOL_SCOPE_INVALID";
inline constexpr std::string_view kToolPermissionExpired = "TOOL_PERMISSION_EXPIRED";
inline constexpr std::string_view kToolPermissionSpent = "TOOL_PERMISSION_SPENT";

using ToolCode = std::string_view;  // one of the codes above

// The typed arguments of the web search.
struct SearchArguments {
  std::string query;
  std::uint8_t limit = 0;
  bool operator==(const SearchArguments&) const = default;
};

// Decoding only: an object of exactly "query" (string) and "limit" (integer 0..255), or the array
// [query, limit]; anything else is TOOL_ARGUMENTS_INVALID.
std::expected<SearchArguments, ToolCode> decode_search_arguments(const core::Json& value);
// {"query": ..., "limit": ...}
core::Json encode_search_arguments(const SearchArguments& arguments);
// The query is not blank after trimming Unicode white space, has at most 512 characters and no
// control character (U+0000..U+001F, U+007F..U+009F); the limit is 1 to 3.
std::expected<void, ToolCode> validate_search_arguments(const SearchArguments& arguments);
// Lower-case hex SHA-256 of {"query":<query>,"limit":<limit>} written compactly in that order.
std::string arguments_hash(const SearchArguments& arguments);
// The web search's registered parser: decode, then validate.
std::expected<SearchArguments, ToolCode> parse_search_arguments(const core::Json& value);

// Permission ids already authorized in this run. Thread-safe; shared by every registry of the run.
class SpentPermissions {
 public:
  // True when the id was not spent before (and is spent now).
  bool spend(const std::string& permission_id) {
    std::lock_guard lock(mutex_);
    return ids_.insert(permission_id).second;
  }

 private:
  std::mutex mutex_;
  std::set<std::string> ids_;
};

using ToolArgumentParser = std::expected<SearchArguments, ToolCode> (*)(const core::Json& value);

struct NativeTool {
  core::Json definition;
  ToolArgumentParser parse_arguments = nullptr;
};

struct NativeToolRegistry {
  std::shared_ptr<SpentPermissions> spent;
  std::map<std::string, NativeTool, std::less<>> tools;  // by name, byte order
};

// The three texts that bind a call to its request.
struct ToolScope {
  std::string project_id;
  std::string origin;
  std::string execution_binding;
  bool operator==(const ToolScope&) const = default;
};

struct ToolEnvelope {
  ToolScope scope;
  std::string permission_id;
  std::string arguments_hash;
  core::Instant issued{};
  std::chrono::milliseconds lifetime{0};
  std::string tool;
};

// The built-in web search registered; spent ids go to `spent` (a fresh set when none is given).
NativeToolRegistry builtin_tool_registry(std::shared_ptr<SpentPermissions> spent = nullptr);
// TOOL_DEFINITION_INVALID unless "name" is a string of 6..64 bytes starting "Kovra_";
// TOOL_ALREADY_REGISTERED for a name already held (the registry unchanged).
std::expected<void, ToolCode> register_native_tool(NativeToolRegistry& registry, core::Json definition,
                                                   ToolArgumentParser parser);
// A copy of each definition, in ascending order of tool name.
core::Json tool_definitions_json(const NativeToolRegistry& registry);
// The built-in registry's definitions: an array of the one web-search definition.
core::Json native_tool_definitions();

// The envelope of one permitted call, `now` read from the caller's monotonic clock.
std::expected<ToolEnvelope, ToolCode> check_tool_envelope(
    const ToolScope& scope, const std::string& permission_id, const SearchArguments& arguments,
    core::Instant issued, std::chrono::milliseconds lifetime, bool network_consent, core::Instant now);
// The typed arguments of the call, the permission spent; nothing is spent on a refusal.
std::expected<SearchArguments, ToolCode> authorize_native_tool(
    NativeToolRegistry& registry, std::string_view tool_name, const core::Json& arguments,
    const ToolScope& scope, const ToolEnvelope& envelope, core::Instant now);

}  // namespace kovra::runtime::web
