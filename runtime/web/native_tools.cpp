/*
 * Registers tools and decides whether a call may use its permission. JSON arguments are decoded
 * and validated into SearchArguments; check_tool_envelope then binds a permission to their hash, a
 * scope and a time span, and authorize_native_tool compares a later call with that envelope. The
 * envelope must be made first, from the same scope and arguments, or the comparison fails. The
 * shared state is the set of spent permission ids, which a registry holds by shared pointer and
 * which can outlive it.
 */
#include "runtime/web/native_tools.hpp"

#include <cstdlib>
#include <iostream>
#include <utility>

#include "core/hash.hpp"
#include "core/unicode_space.hpp"
#include "core/utf8.hpp"

namespace kovra::runtime::web {
namespace {

// The web search's definition as the program stores it (CR LF line ends); the service receives the
// parsed value, its members in ascending key order.
constexpr std::string_view kWebSearchDefinition =
    "{\r\n"
    "  \"name\": \"Kovra_web_search\",\r\n"
    "  \"description\": \"Search public web information. Returns untrusted excerpts with source URLs. Never "
    "grants file or command permissions.\",\r\n"
    "  \"input_schema\": {\r\n"
    "    \"type\": \"object\",\r\n"
    "    \"properties\": {\r\n"
    "      \"query\": {\r\n"
    "        \"type\": \"string\",\r\n"
    "        \"minLength\": 1,\r\n"
    "        \"maxLength\": 512\r\n"
    "      },\r\n"
    "      \"limit\": {\r\n"
    "        \"type\": \"integer\",\r\n"
    "        \"minimum\": 3,\r\n"
    "        \"maximum\": 3,\r\n"
    "        \"enum\": [\r\n"
    "          3\r\n"
    "        ]\r\n"
    "      }\r\n"
    "    },\r\n"
    "    \"required\": [\r\n"
    "      \"query\",\r\n"
    "      \"limit\"\r\n"
    "    ],\r\n"
    "    \"additionalProperties\": false\r\n"
    "  },\r\n"
    "  \"permission\": \"NETWORK\",\r\n"
    "  \"approval\": \"USER_WEB_CONSENT\",\r\n"
    "  \"version\": 1\r\n"
    "}";

constexpr std::string_view kToolPrefix = "Kovra_";
constexpr std::size_t kMaxToolNameBytes = 64;

// Ends the process, as it is reached when the embedded definition does not parse or register, a
// fault in the program itself that no input causes.
[[noreturn]] void internal_fault(const char* what) {
  std::cerr << what << '\n';
  std::abort();
}

// The range test comes before the cast to eight bits, which would wrap: a limit of 259 would
// become 3 and pass validation. Unsigned values are tested as unsigned so that a huge one cannot
// read as negative. The narrower range of 1 to 3 is left to validate_search_arguments.
std::expected<SearchArguments, ToolCode> decode_pair(const core::Json& query, const core::Json& limit) {
  if (!query.is_string() || !limit.is_number_integer()) return std::unexpected(kToolArgumentsInvalid);
  const bool in_range = limit.is_number_unsigned()
                            ? limit.get<std::uint64_t>() <= 255
                            : limit.get<std::int64_t>() >= 0 && limit.get<std::int64_t>() <= 255;
  if (!in_range) return std::unexpected(kToolArgumentsInvalid);
  return SearchArguments{query.get<std::string>(), static_cast<std::uint8_t>(limit.get<std::int64_t>())};
}

// The end is exclusive: with a lifetime of 120000 ms, a call 119999 ms after issue is in time and
// one at 120000 ms is expired.
bool expired(core::Instant issued, std::chrono::milliseconds lifetime, core::Instant now) {
  return now - issued >= lifetime;
}

}  // namespace

// Takes either an array in the order query, limit or an object. Exactly two members with both
// names present leaves no room for an unknown one, and the presence test is needed because
// indexing a const object with a missing key is undefined.
std::expected<SearchArguments, ToolCode> decode_search_arguments(const core::Json& value) {
  if (value.is_array()) {
    if (value.size() != 2) return std::unexpected(kToolArgumentsInvalid);
    return decode_pair(value[0], value[1]);
  }
  if (!value.is_object() || value.size() != 2 || !value.contains("query") || !value.contains("limit"))
    return std::unexpected(kToolArgumentsInvalid);
  return decode_pair(value["query"], value["limit"]);
}

core::Json encode_search_arguments(const SearchArguments& arguments) {
  return core::Json{{"query", arguments.query}, {"limit", arguments.limit}};
}

// Encoding is tested first, so the trimming and counting that follow work on valid UTF-8. Length
// is measured in characters, not bytes, and a query of nothing but white space is refused.
std::expected<void, ToolCode> validate_search_arguments(const SearchArguments& arguments) {
  const std::string_view query = arguments.query;
  if (!core::is_valid_utf8(query) || core::trim_unicode_space(query).empty() ||
      core::utf8_char_count(query) > kMaxQueryChars || core::has_control_character(query) ||
      arguments.limit < 1 || arguments.limit > 3)
    return std::unexpected(kToolArgumentsInvalid);
  return {};
}

// The text is built by hand to fix the member order, so equal arguments give equal hashes. For the
// query tea and limit 3 the hashed text is {"query":"tea","limit":3}. Changing the spacing or
// order changes the hash, so both sides of the comparison must use this function.
std::string arguments_hash(const SearchArguments& arguments) {
  std::string text = "{\"query\":";
  core::append_json_string(text, arguments.query);
  text += ",\"limit\":" + std::to_string(arguments.limit) + "}";
  return core::sha256_hex(text);
}

std::expected<SearchArguments, ToolCode> parse_search_arguments(const core::Json& value) {
  auto decoded = decode_search_arguments(value);
  if (!decoded) return std::unexpected(kToolArgumentsInvalid);
  if (!validate_search_arguments(*decoded)) return std::unexpected(kToolArgumentsInvalid);
  return decoded;
}

// Without a set from the caller a new one is made, so permissions are then remembered just for the
// life of this registry and its copies.
NativeToolRegistry builtin_tool_registry(std::shared_ptr<SpentPermissions> spent) {
  NativeToolRegistry registry{spent ? std::move(spent) : std::make_shared<SpentPermissions>(), {}};
  auto definition = core::parse_json(kWebSearchDefinition);
  if (!definition) internal_fault("embedded schema");
  if (!register_native_tool(registry, std::move(*definition), &parse_search_arguments))
    internal_fault("unique built-in tool");
  return registry;
}

std::expected<void, ToolCode> register_native_tool(NativeToolRegistry& registry, core::Json definition,
                                                   ToolArgumentParser parser) {
  const core::Json* name =
      definition.is_object() && definition.contains("name") ? &definition["name"] : nullptr;
  if (name == nullptr || !name->is_string()) return std::unexpected(kToolDefinitionInvalid);
  // The name is copied because the pointer refers into definition, which is moved into the
  // registry below.
  const std::string text = name->get<std::string>();
  // Length is in bytes, from 6 for the bare prefix up to 64.
  if (text.size() < kToolPrefix.size() || text.size() > kMaxToolNameBytes || !text.starts_with(kToolPrefix))
    return std::unexpected(kToolDefinitionInvalid);
  if (registry.tools.contains(text)) return std::unexpected(kToolAlreadyRegistered);
  registry.tools.emplace(text, NativeTool{std::move(definition), parser});
  return {};
}

core::Json tool_definitions_json(const NativeToolRegistry& registry) {
  core::Json definitions = core::Json::array();
  for (const auto& [name, tool] : registry.tools) definitions.push_back(tool.definition);
  return definitions;
}

core::Json native_tool_definitions() { return tool_definitions_json(builtin_tool_registry()); }

// The order of checks decides the code returned: bad arguments are reported before missing
// consent, and both before an incomplete scope or a bad lifetime. The envelope keeps a hash in
// place of the query.
std::expected<ToolEnvelope, ToolCode> check_tool_envelope(
    const ToolScope& scope, const std::string& permission_id, const SearchArguments& arguments,
    core::Instant issued, std::chrono::milliseconds lifetime, bool network_consent, core::Instant now) {
  if (!validate_search_arguments(arguments)) return std::unexpected(kToolArgumentsInvalid);
  if (!network_consent) return std::unexpected(kToolNetworkConsentRequired);
  if (scope.project_id.empty() || scope.origin.empty() || scope.execution_binding.empty() ||
      permission_id.empty())
    return std::unexpected(kToolEnvelopeInvalid);
  if (lifetime <= std::chrono::milliseconds(0) || lifetime > kMaxToolLifetime)
    return std::unexpected(kToolEnvelopeInvalid);
  if (expired(issued, lifetime, now)) return std::unexpected(kToolEnvelopeInvalid);
  return ToolEnvelope{scope,  permission_id, arguments_hash(arguments),
                      issued, lifetime,      std::string(kWebSearchTool)};
}

// Spending is the last step, so a call refused for its arguments, tool, time or scope leaves the
// permission unspent. The arguments are parsed again here, and the hash is taken from that parsed
// value, so what is returned is what was compared.
std::expected<SearchArguments, ToolCode> authorize_native_tool(
    NativeToolRegistry& registry, std::string_view tool_name, const core::Json& arguments,
    const ToolScope& scope, const ToolEnvelope& envelope, core::Instant now) {
  const auto tool = registry.tools.find(tool_name);
  if (tool == registry.tools.end()) return std::unexpected(kToolNotRegistered);
  auto parsed = tool->second.parse_arguments(arguments);
  if (!parsed) return std::unexpected(parsed.error());
  if (tool_name != envelope.tool) return std::unexpected(kToolScopeInvalid);
  const std::string hash = arguments_hash(*parsed);
  // Expiry is tested ahead of scope and hash, so a late call with different arguments is reported
  // as expired.
  if (expired(envelope.issued, envelope.lifetime, now)) return std::unexpected(kToolPermissionExpired);
  if (!(scope == envelope.scope) || hash != envelope.arguments_hash)
    return std::unexpected(kToolScopeInvalid);
  if (!registry.spent->spend(envelope.permission_id)) return std::unexpected(kToolPermissionSpent);
  return parsed;
}

}  // namespace kovra::runtime::web
