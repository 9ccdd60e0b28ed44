/*
 * Checks a web-search consent request against the turn and turns it into the dialog's prompt. The
 * checks run from the outside in: first the binding to the turn, then the consent id, the search
 * arguments, the uncertainty text and the reason code. The first one that fails decides the error
 * message. The prompt is assembled after all of them have passed, from the same values that were
 * checked.
 */
#include "app/chat/web/code_web_request.hpp"

#include <array>
#include <utility>

#include "app/api/settings.hpp"
#include "app/chat/admission/chat_errors.hpp"
#include "core/unicode_space.hpp"
#include "runtime/web/native_tools.hpp"

namespace kovra::app {
namespace {

using core::Json;

// Both limits count bytes, not characters. A Thai letter takes three bytes in UTF-8, so 2000 bytes
// hold about 666 of them.
constexpr std::size_t kMaxConsentIdBytes = 128;
constexpr std::size_t kMaxUncertaintyBytes = 2'000;

// The code is what the service sends and is matched exactly; the label is what the user reads in
// the dialog. A new reason needs both, and the array size has to grow with it.
struct Reason {
  std::string_view code;
  std::string_view label;
};
constexpr std::array<Reason, 4> kReasons = {{
    {"UNKNOWN_VERSION", "ยังไม่แน่ใจเวอร์ชัน"},
    {"BREAKING_CHANGE", "อาจมีการเปลี่ยนแปลงที่กระทบโค้ด"},
    {"UNVERIFIED_API", "ต้องการตรวจวิธีใช้ API"},
    {"OUTDATED_API", "ข้อมูล API อาจไม่เป็นปัจจุบัน"},
}};

// The consent request is this turn's own: the service's code-web authority, this project, intent,
// provider and model, one web search call under the consent's id, no permission yet (that comes only
// after the user says Y), the Y/N choice and the code-freshness marker.
bool bound_to_turn(const Json& request, const CodeWebTurnBinding& turn) {
  // Comparing the consent id with the tool call's id does not show that it is usable text, so the
  // caller checks its type and length afterwards. The permission test looks for the key alone, so
  // a permission of null is refused too.
  const Json tool_call = member_or_null(request, "tool_call");
  return text_is(member_or_null(request, "authority"), "SERVER_CODE_WEB") &&
         text_is(member_or_null(request, "command"), "REQUEST_CODE_WEB_CONSENT") &&
         text_is(member_or_null(request, "project_id"), turn.project_id) &&
         text_is(member_or_null(request, "execution_binding"), turn.execution_binding) &&
         text_is(member_or_null(request, "raw_intent_hash"), turn.raw_intent_hash) &&
         text_is(member_or_null(request, "provider"), turn.provider) &&
         text_is(member_or_null(request, "model"), turn.model) &&
         text_is(member_or_null(tool_call, "name"), runtime::web::kWebSearchTool) &&
         core::equal(member_or_null(request, "consent_id"), member_or_null(tool_call, "id")) &&
         !(request.is_object() && request.contains("permission")) &&
         core::equal(member_or_null(request, "decision_options"), Json::array({"Y", "N"})) &&
         is_code_web_freshness(member_or_null(request, "code_freshness"));
}

core::ApiError refused(std::string_view message) { return invalid_input(std::string(message)); }

}  // namespace

bool is_code_web_freshness(const Json& freshness) {
  const Json version = member_or_null(freshness, "schema_version");
  // The JSON type keeps signed and unsigned integers apart: a parsed 2 is unsigned, while one
  // built from a C++ int is signed. Reading each by its own type keeps a negative number from
  // wrapping into a large unsigned one.
  const bool two = version.is_number_unsigned()  ? version.get<std::uint64_t>() == 2
                   : version.is_number_integer() ? version.get<std::int64_t>() == 2
                                                 : false;
  return text_is(member_or_null(freshness, "authority"), "SERVER_CODE_WEB") && two;
}

std::expected<std::string, core::ApiError> check_code_web_consent_request(const Json& request,
                                                                          const CodeWebTurnBinding& turn) {
  if (!bound_to_turn(request, turn)) return std::unexpected(refused(kConsentMismatch));
  const Json consent_id = member_or_null(request, "consent_id");
  // The text test has to come first, since get_ref throws on a value that is not a string. An id
  // of 128 bytes passes and one of 129 is refused.
  if (!non_empty_text(consent_id) || consent_id.get_ref<const std::string&>().size() > kMaxConsentIdBytes)
    return std::unexpected(refused(kConsentIdMissing));
  auto arguments = runtime::web::decode_search_arguments(
      member_or_null(member_or_null(request, "tool_call"), "arguments"));
  if (!arguments) return std::unexpected(refused(kSearchArgumentsMissing));
  // Decoding settles the shape of the arguments, and this second step judges their content and
  // supplies its own message for the refusal.
  if (auto valid = runtime::web::validate_search_arguments(*arguments); !valid)
    return std::unexpected(refused(valid.error()));
  const Json freshness = member_or_null(request, "code_freshness");
  const Json uncertainty = member_or_null(freshness, "uncertainty");
  // Trimming serves just the emptiness test, so a text of spaces is refused, while an accepted one
  // appears in the prompt with its spaces kept.
  if (!uncertainty.is_string() || uncertainty.get_ref<const std::string&>().size() > kMaxUncertaintyBytes ||
      core::trim_unicode_space(uncertainty.get_ref<const std::string&>()).empty())
    return std::unexpected(refused(kUncertaintyMissing));
  const Json reason = member_or_null(freshness, "reason");
  const Reason* known = nullptr;
  for (const Reason& r : kReasons)
    if (text_is(reason, r.code)) known = &r;
  // An unlisted code is refused instead of being shown raw, because the prompt needs a label to
  // explain the request.
  if (known == nullptr) return std::unexpected(refused(kReasonUnsupported));

  // The user sees the label, the AI's own reason and the exact query that was validated. For
  // OUTDATED_API the first line reads "AI ขอค้นเว็บเพื่อเขียนโค้ด: ข้อมูล API อาจไม่เป็นปัจจุบัน".
  std::string prompt = "AI ขอค้นเว็บเพื่อเขียนโค้ด: ";
  prompt += known->label;
  prompt += "\n\nเหตุผลจาก AI: ";
  prompt += uncertainty.get_ref<const std::string&>();
  prompt += "\n\nคำค้น: ";
  prompt += arguments->query;
  prompt += "\n\nY: อนุญาตให้ค้นเว็บ\nN: เขียนโค้ดต่อโดยไม่ค้นเว็บ";
  return prompt;
}

}  // namespace kovra::app
