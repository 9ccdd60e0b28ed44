// The chat-turn routes of the fixture service that an intent analysis reaches: the document reader
// ("/v1/desktop/documents/inspect"), the memory context decision ("/v1/desktop/context/prepare"), the
// intent analysis itself ("/v1/intent/analyze-ai") and the request cancel ("/v1/requests/cancel").
// Each answers a request with a record bound to it, or breaks one binding on purpose, so tests can
// prove that the desktop acts on no answer that is not bound to the request it sent.
#pragma once
#include <chrono>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "tests/fixture_service/fixture_service.hpp"

namespace kovra::fixture {

inline constexpr std::string_view kAnalyzeRoute = "/v1/intent/analyze-ai";
inline constexpr std::string_view kDocumentsInspectRoute = "/v1/desktop/documents/inspect";
inline constexpr std::string_view kContextPrepareRoute = "/v1/desktop/context/prepare";
inline constexpr std::string_view kRequestsCancelRoute = "/v1/requests/cancel";

// How one answer breaks its binding, or kBound for a faithful answer. kRefused answers HTTP 422 with
// an error receipt; kHang sends the head of nothing at all until the client goes away.
enum class ChatBinding {
  kBound,
  kRefused,
  kHang,
  kWrongHash,       // a content hash of other bytes
  kWrongProject,    // another project id
  kSchemaFraction,  // schema_version 1.0
  kWrongAuthority,
  kMissingEvidenceHash,  // analysis: the confirmed intent carries no user_evidence_hash
  kIncompletePrevious,   // context: a previous-input descriptor without its hash
};

// Documents: the receipt lists the documents of the request's "user_evidence" in order.
FixtureService::Handler document_reader(ChatBinding binding);

// Context: selects every offered route (the "hint" of each route fact) and echoes the latest input
// as the previous input.
FixtureService::Handler context_preparer(ChatBinding binding);

// Analysis: a confirmed COMMAND intent under a new execution binding, with the project access
// contract for the request's project ("VERIFY_PROJECT" when the request selected a project).
// `delay` holds the head back (a slow service); `intent_members` are added to the confirmed intent
// (its action, scope and the like).
FixtureService::Handler intent_analyzer(ChatBinding binding,
                                        std::chrono::milliseconds delay = std::chrono::milliseconds(0),
                                        nlohmann::json intent_members = nlohmann::json::object());

// What a chat turn passes before its answer streams, each faithful: the memory context, the analysis
// (no delay, `intent_members` added to the confirmed intent) and the environment step, skipped.
void serve_turn_preparation(FixtureService& service, nlohmann::json intent_members);

}  // namespace kovra::fixture
