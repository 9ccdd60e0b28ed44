/*
 * Builds the replies a chat turn needs before its answer: document receipts, context decisions and
 * confirmed intents. Each handler first lets common_reply settle a refusal or a hang, then reads
 * the request through member and derives ids and hashes from it, with the binding value spoiling
 * one part. A binding that a route does not check leaves its reply correct. serve_turn_preparation
 * installs the context, analysis and environment routes in their working form.
 */
#include "tests/fixture_service/chat.hpp"

#include <utility>

#include "tests/fixture_service/authority.hpp"
#include "tests/fixture_service/environment.hpp"

namespace kovra::fixture {
namespace {

using nlohmann::json;

// Reading through this helper lets the handlers skip checking the body: malformed JSON or a
// missing member comes back as null, and looping over null runs zero times.
json member(const json& value, const char* name) {
  return value.is_object() && value.contains(name) ? value.at(name) : json(nullptr);
}

Reply refused() {
  return Reply::json(422, R"({"error":{"code":"REQUEST_REFUSED","message":"refused by the fixture"}})");
}

Reply hang() {
  Reply reply;
  reply.hang_before_head = true;
  return reply;
}

// The reply for a binding that every route handles the same way, if it is one.
std::optional<Reply> common_reply(ChatBinding binding) {
  if (binding == ChatBinding::kRefused) return refused();
  if (binding == ChatBinding::kHang) return hang();
  return std::nullopt;
}

}  // namespace

FixtureService::Handler document_reader(ChatBinding binding) {
  return [binding](const RecordedRequest& request) -> Reply {
    if (auto reply = common_reply(binding)) return *reply;
    const json sent = json::parse(request.body, nullptr, false);
    json documents = json::array();
    for (const json& element : member(sent, "user_evidence")) {
      documents.push_back(
          {{"name", member(element, "name")}, {"content_hash", member(element, "content_hash")}});
    }
    // Spoils the first document only; a request without evidence has none to spoil, so its receipt
    // equals the bound one.
    if (binding == ChatBinding::kWrongHash && !documents.empty()) {
      documents[0]["content_hash"] = sha256_label_of("other bytes");
    }
    json receipt = {{"authority", binding == ChatBinding::kWrongAuthority ? "SERVER_DOCUMENT_WRITER"
                                                                          : "SERVER_DOCUMENT_READER"},
                    {"schema_version", 1},
                    {"provider_attempts", 0},
                    {"read_calls", 0},
                    {"documents", documents}};
    if (binding == ChatBinding::kSchemaFraction) receipt["schema_version"] = 1.0;
    return Reply::json(200, receipt.dump());
  };
}

FixtureService::Handler context_preparer(ChatBinding binding) {
  return [binding](const RecordedRequest& request) -> Reply {
    if (auto reply = common_reply(binding)) return *reply;
    const json sent = json::parse(request.body, nullptr, false);
    json routes = json::array();
    // Keeps the order of the facts; one without a hint contributes null, so both lists stay
    // equally long.
    for (const json& fact : member(sent, "route_facts")) routes.push_back(member(fact, "hint"));
    json decision = {{"authority", binding == ChatBinding::kWrongAuthority ? "SERVER_DESKTOP_WORKFLOW"
                                                                           : "SERVER_DESKTOP_CONTEXT"},
                     {"schema_version", 1},
                     {"project_id", member(sent, "project_id")},
                     {"selected_routes", routes},
                     {"previous_input", nullptr}};
    if (binding == ChatBinding::kWrongProject) decision["project_id"] = "project-elsewhere";
    if (binding == ChatBinding::kSchemaFraction) decision["schema_version"] = 1.0;
    const json latest = member(sent, "latest_input");
    // Without a latest input, previous_input stays null. The hash covers the JSON text of the
    // input, so for the string hi it includes the quotation marks.
    if (latest.is_object()) {
      decision["previous_input"] = {{"input", member(latest, "input")},
                                    {"hash", sha256_label_of(member(latest, "input").dump())}};
    }
    // Leaves out the hash, and replaces the member even when the request had no latest input.
    if (binding == ChatBinding::kIncompletePrevious) decision["previous_input"] = {{"input", "x"}};
    return Reply::json(200, decision.dump());
  };
}

// The hashes come in different forms: raw_intent_hash is 64 bare hex digits, since substr(7) drops
// "sha256:", while user_evidence_hash keeps the prefix. Both cover JSON text, so a missing member
// is hashed as the word null. The execution binding takes the first 16 digits of the body's hash,
// so equal bodies get equal bindings.
FixtureService::Handler intent_analyzer(ChatBinding binding, std::chrono::milliseconds delay,
                                        json intent_members) {
  return [binding, delay, intent_members](const RecordedRequest& request) -> Reply {
    if (auto reply = common_reply(binding)) return *reply;
    const json sent = json::parse(request.body, nullptr, false);
    json intent = {{"execution_binding", "binding-" + sha256_label_of(request.body).substr(7, 16)},
                   {"schema_version", 2},
                   {"status", "CONFIRMED"},
                   {"intent_class", "COMMAND"},
                   {"confirmed_at", 1'700'000'000'000},
                   {"raw_intent_hash", sha256_label_of(member(sent, "raw_intent").dump()).substr(7)},
                   {"user_evidence_hash", sha256_label_of(member(sent, "user_evidence").dump())}};
    if (binding == ChatBinding::kMissingEvidenceHash) intent.erase("user_evidence_hash");
    // Comes after the removal above, so a caller that passes user_evidence_hash puts it back.
    // Unlike lay_over_members, a null here is stored and does not remove the member. The argument
    // must be an object, or update throws.
    intent.update(intent_members);
    // Both branches of the version are wrapped in json, because a plain 1.0 : 1 would turn the
    // integer into a double in either case. The command compares with the boolean true, so a
    // missing flag or the text "true" gives CHAT_ONLY.
    json access = {
        {"schema_version", binding == ChatBinding::kSchemaFraction ? json(1.0) : json(1)},
        {"authority",
         binding == ChatBinding::kWrongAuthority ? "SERVER_PROJECT_SCOPE" : "SERVER_PROJECT_ACCESS"},
        {"project_id",
         binding == ChatBinding::kWrongProject ? json("project-elsewhere") : member(sent, "project_id")},
        {"command", member(sent, "project_selected") == json(true) ? "VERIFY_PROJECT" : "CHAT_ONLY"}};
    json answer = {{"status", "CONFIRMED"},
                   {"confirmed_intent", intent},
                   {"source_selection_version", 1},
                   {"project_folder_policy_version", 1},
                   {"project_access", access},
                   {"web_tools_version", 3},
                   {"phase", "classifier"},
                   {"provider_outcome", "completed"},
                   {"timing", {{"provider_ms", 0}, {"total_ms", 0}}}};
    // A request that allows web use gets a web request draft to hand back on "/v1/web/execute".
    if (member(sent, "web_enabled") == json(true))
      answer["web_draft"] = {{"claims", {{"request", {{"action", "SEARCH"}, {"query", member(sent, "message")}}}}}};
    Reply reply = Reply::json(200, answer.dump());
    reply.head_delay = delay;
    return reply;
  };
}

// The members given here are merged into the confirmed intent of every analysis on this service,
// so a test can change the intent without writing its own handler.
void serve_turn_preparation(FixtureService& service, nlohmann::json intent_members) {
  service.route(std::string(kContextPrepareRoute), context_preparer(ChatBinding::kBound));
  service.route(std::string(kAnalyzeRoute),
                intent_analyzer(ChatBinding::kBound, std::chrono::milliseconds(0), std::move(intent_members)));
  service.route(std::string(kEnvironmentPrepareRoute), environment_prepare({.skip = true}));
}

}  // namespace kovra::fixture
