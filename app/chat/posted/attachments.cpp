/*
 * Carries the attachments of one turn through three steps that must run in order. Binding swaps
 * the draft id in the working body for the evidence and stores the items in the turn's context.
 * Inspection reads them from there, sends the documents among them to the service and compares its
 * receipt with what was sent. The last step looks at the answer to the analysis. The later two do
 * nothing when no evidence was bound, so a turn without attachments passes through untouched.
 */
#include "app/chat/posted/attachments.hpp"

#include <string>
#include <utility>
#include <vector>

#include "api/exchange.hpp"
#include "app/api/credentials.hpp"
#include "app/chat/admission/chat_errors.hpp"
#include "app/chat/sources/source_checks.hpp"
#include "core/result.hpp"

namespace kovra::app {
namespace {

}  // namespace

std::expected<void, core::ApiError> bind_attachment(PostedTurn& turn) {
  const core::Json evidence_id = member_or_null(turn.working, "evidence_id");
  if (evidence_id.is_null()) return {};
  // An attachment is bound within a project, so both a context and a text project id are needed
  // before the draft is looked up.
  if (!turn.context) return std::unexpected(core::not_sent_error("INVALID_INPUT", kChatNamespaceIncomplete));
  const core::Json project_id = member_or_null(turn.working, "project_id");
  if (!project_id.is_string()) return std::unexpected(core::not_sent_error("INVALID_INPUT", kChatNamespaceIncomplete));
  if (!evidence_id.is_string()) return std::unexpected(core::not_sent_error("INVALID_INPUT", kEvidenceIdInvalid));
  // The draft's id is the page's handle; the service receives the evidence itself.
  turn.working.erase("evidence_id");
  auto items = bind_chat_evidence(turn.states.drafts, evidence_id.get_ref<const std::string&>(),
                                  project_id.get_ref<const std::string&>(), turn.context->project_space);
  if (!items) return std::unexpected(core::not_sent_error("INVALID_INPUT", items.error()));
  turn.working["user_evidence"] = runtime::evidence::user_evidence_value(*items);
  // The items are moved only now, after the body's "user_evidence" was made from them. This member
  // is what the other two steps test to learn whether there are attachments.
  turn.context->chat_evidence = std::make_shared<ChatEvidence>(ChatEvidence{std::move(*items)});
  return {};
}

std::expected<void, core::ApiError> inspect_documents(PostedTurn& turn, const OutgoingRequest& outgoing) {
  if (!turn.context || !turn.context->chat_evidence) return {};
  const auto& items = turn.context->chat_evidence->items;
  const core::Json references = runtime::evidence::user_references_value(items);
  std::vector<core::Json> documents;
  // Whether an item is a document shows in its reference, not in its evidence, so the references
  // are sorted out first.
  for (const core::Json& reference : references) {
    if (is_document_reference(reference)) documents.push_back(reference);
  }
  if (documents.empty()) return {};
  turn.progress("document_inspect");

  // Evidence is chosen by the names of those documents and kept in its original order, which the
  // receipt must repeat. With a document "a" and a code file "b", just "a" is sent, and a receipt
  // listing both is refused.
  std::vector<core::Json> sent;
  for (const core::Json& element : runtime::evidence::user_evidence_value(items)) {
    const core::Json name = member_or_null(element, "name");
    const bool named = std::ranges::any_of(documents, [&name](const core::Json& document) {
      return core::equal(member_or_null(document, "name"), name);
    });
    if (named) sent.push_back(element);
  }
  core::Json request = core::Json::object();
  request["user_references"] = documents;
  request["user_evidence"] = sent;

  const RequestAdmission& admission = turn.admission;
  const api::RequestKeys keys = KOVRA_TRY(load_request_keys(admission.settings, false, admission.fixture));
  auto receipt =
      api::exchange_json(admission.client, kDocumentsInspectRoute, request, keys, admission.cancel);
  if (!receipt) {
    core::ApiError error = std::move(receipt.error());
    // The failed exchange was the inspection; the analysis itself has not gone out, so the outcome
    // is set to "not_sent" whatever the exchange reported.
    error.outcome = core::kOutcomeNotSent;
    // Members of an object body survive beside the ones added below; any other body is replaced by
    // an empty object.
    core::Json body = error.body && error.body->is_object() ? *error.body : core::Json::object();
    body["phase"] = "document_inspect";
    body["provider_called"] = false;
    body["worker_called"] = false;
    body["classifier_usage"] =
        core::Json{{"input_tokens", 0}, {"output_tokens", 0}, {"provider_attempts", 0}};
    error.body = std::move(body);
    return std::unexpected(std::move(error));
  }
  // The receipt must also state that the reading made no provider attempts and no read calls. A
  // missing counter reads as null, which does not equal 0, and is refused.
  if (!core::equal(member_or_null(*receipt, "authority"), "SERVER_DOCUMENT_READER") ||
      !core::equal(member_or_null(*receipt, "schema_version"), 1) ||
      !core::equal(member_or_null(*receipt, "provider_attempts"), 0) ||
      !core::equal(member_or_null(*receipt, "read_calls"), 0) ||
      !document_receipt_matches(member_or_null(*receipt, "documents"), sent)) {
    return std::unexpected(core::not_sent_error("INVALID_INPUT", kDocumentReceiptMismatch));
  }
  // Checked after the exchange, so a permission that ceased to hold during the wait stops the turn
  // before "document_ready" is reported.
  KOVRA_TRY_VOID(check_permission_current(*turn.context, turn.states.projects, admission.settings.origin,
                                          outgoing.body, turn.states.clock));
  turn.progress("document_ready", std::nullopt, sent.size());
  return {};
}

std::expected<void, core::ApiError> check_attachment_authority(const PostedTurn& turn,
                                                               const core::Json& answer) {
  if (!turn.context || !turn.context->chat_evidence) return {};
  // A confirmed intent takes precedence over a pending one. An answer with neither authorises
  // nothing yet and passes.
  core::Json intent = member_or_null(answer, "confirmed_intent");
  if (intent.is_null()) intent = member_or_null(answer, "pending_intent");
  if (intent.is_null()) return {};
  const core::Json hash = member_or_null(intent, "user_evidence_hash");
  // 71 is the 7 characters of "sha256:" plus the 64 hex digits of a SHA-256 digest. Length and
  // prefix are what is tested.
  if (hash.is_string() && hash.get_ref<const std::string&>().size() == 71 &&
      hash.get_ref<const std::string&>().starts_with("sha256:")) {
    return {};
  }
  core::ApiError error =
      core::ApiError::create("USER_EVIDENCE_AUTHORITY_MISSING", std::string(kEvidenceAuthorityMissing),
                             core::kOutcomeResponseReceived);
  error.body = answer;
  return std::unexpected(std::move(error));
}

}  // namespace kovra::app
