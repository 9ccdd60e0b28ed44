/*
 * Decides whether an answer leaves a source context behind for the turn's next request, and under
 * which key. The status picks the branch: a confirmed answer is validated and stored under its
 * execution binding, a pending one under its receipt. The checks come before the store call, so a
 * refused answer leaves no entry. Instants are read from the clock of the `Sources` passed in.
 */
#include "app/chat/posted/question_first.hpp"

#include <cctype>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <utility>

#include "app/chat/admission/chat_errors.hpp"
#include "app/chat/sources/source_reading.hpp"
#include "core/result.hpp"

namespace kovra::app {
namespace {

using core::is_text;

bool continuation_holds(const SourceContext& context, const core::Json& answer, const core::Json& intent,
                        const core::Json& receipt) {
  if (!core::equal(member_or_null(answer, "session_continuity_version"), 1)) return false;
  if (!core::equal(member_or_null(receipt, "schema_version"), 1)) return false;
  const core::Json session = member_or_null(receipt, "session_id");
  // Session ids must agree both ways: a text id has to equal the context's, and without one the
  // context must have none either.
  if (session.is_string() ? context.session_id != session.get<std::string>()
                          : context.session_id.has_value()) {
    return false;
  }
  const std::optional<std::uint64_t> confirmed_at =
      non_negative_integer(member_or_null(intent, "confirmed_at"));
  if (!confirmed_at) return false;
  // confirmed_at is in milliseconds, expires_at in seconds: 1700000000999 becomes 1700000000, so
  // the expiry may lie from that second through 1700000330.
  const std::uint64_t c = *confirmed_at / 1000;
  const std::uint64_t latest = c > std::numeric_limits<std::uint64_t>::max() - 330
                                   ? std::numeric_limits<std::uint64_t>::max()
                                   : c + 330;
  const std::optional<std::uint64_t> expires = non_negative_integer(member_or_null(receipt, "expires_at"));
  if (!expires || *expires < c || *expires > latest) return false;
  const core::Json binding = member_or_null(receipt, "binding");
  return binding.is_string() && binding.get_ref<const std::string&>().size() == 64 &&
         std::ranges::all_of(binding.get_ref<const std::string&>(),
                             [](char ch) { return std::isxdigit(static_cast<unsigned char>(ch)) != 0; });
}

}  // namespace

std::expected<void, core::ApiError> check_question_first_pending(Sources& sources, SourceContext context,
                                                                 const core::Json& answer) {
  // The context is the function's own copy: the stamp and the continuation receipt reach the
  // stored entry, not the caller's context.
  if (!context.permission_granted_at) context.permission_granted_at = sources.clock().now();
  const core::Json status = member_or_null(answer, "status");
  if (is_text(status, "CONFIRMED")) {
    const core::Json intent = member_or_null(answer, "confirmed_intent");
    const core::Json binding = member_or_null(intent, "execution_binding");
    if (!non_empty_text(binding))
      return std::unexpected(source_context_error(std::string(kSourceContractIncomplete)));
    // Checked before the schema version, so a CONTINUE intent that fails both reports the missing
    // authority.
    if (is_text(member_or_null(intent, "intent_class"), "CONTINUE")) {
      const core::Json receipt = member_or_null(answer, "continuation_receipt");
      if (!continuation_holds(context, answer, intent, receipt)) {
        return std::unexpected(source_context_error(std::string(kContinueWithoutAuthority)));
      }
      context.continuation_receipt = receipt;
    }
    if (!core::equal(member_or_null(intent, "schema_version"), 2) ||
        !is_text(member_or_null(intent, "status"), "CONFIRMED") ||
        is_text(member_or_null(intent, "intent_class"), "AMBIGUOUS")) {
      return std::unexpected(source_context_error(std::string(kPermissionIncomplete)));
    }
    const core::Instant now = sources.clock().now();
    // run_posted later finds this entry by its binding, through carry_input_turn, to write the
    // input turn into it.
    return store_source_receipt(sources, binding.get<std::string>(),
                                SourceReceipt{std::move(context), now, intent});
  }
  if (is_text(status, "QUESTION_FIRST_PENDING")) {
    const core::Json receipt = member_or_null(answer, "question_first_receipt");
    if (!non_empty_text(receipt))
      return std::unexpected(source_context_error(std::string(kSourceContractIncomplete)));
    const core::Instant now = sources.clock().now();
    // A missing pending_intent is stored as null, and a lookup with null then finds it.
    return store_source_receipt(
        sources, receipt.get<std::string>(),
        SourceReceipt{std::move(context), now, member_or_null(answer, "pending_intent")});
  }
  return {};
}

}  // namespace kovra::app
