/*
 * Answers the environment step in two stages. A first request gets SKIP or an INSPECT ticket
 * naming what may be read; a request with stage COMPLETE gets its observations, or the script's
 * facts, back under a ticket that carries a hash for them. Both tickets come from ticket_for,
 * which binds them to the ids, intent and file inventory of the request copy sent along.
 */
#include "tests/fixture_service/environment.hpp"

#include <chrono>
#include <map>
#include <utility>

#include "tests/fixture_service/authority.hpp"

namespace kovra::fixture {
namespace {

constexpr const char* kAuthority = "SERVER_CODING_ENVIRONMENT";

nlohmann::json record(const char* command) {
  return {{"schema_version", 1}, {"authority", kAuthority}, {"command", command}, {"provider_attempts", 0}};
}

nlohmann::json value_or_null(const nlohmann::json& object, const char* name) {
  // A missing member becomes null, so a ticket for a sparse request still has all its scope
  // fields.
  return object.is_object() && object.contains(name) ? object[name] : nlohmann::json(nullptr);
}

nlohmann::json ticket_for(const nlohmann::json& copy, const char* purpose) {
  const nlohmann::json intent = value_or_null(copy, "confirmed_intent");
  const std::int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                               std::chrono::system_clock::now().time_since_epoch())
                               .count();
  // The ticket is valid for 300000 ms, five minutes, from now.
  return {{"schema_version", 1},
          {"authority", kAuthority},
          {"purpose", purpose},
          {"binding", "fixture-signature"},
          {"issued_at_ms", now},
          {"expires_at_ms", now + 300'000},
          {"scope",
           {{"project_id", value_or_null(copy, "project_id")},
            {"session_id", value_or_null(copy, "session_id")},
            {"client_request_id", value_or_null(copy, "client_request_id")},
            {"execution_binding", value_or_null(intent, "execution_binding")},
            {"raw_intent_hash", value_or_null(intent, "raw_intent_hash")},
            {"workspace_hash", workspace_hash_of(value_or_null(copy, "current_files"))}}}};
}

nlohmann::json complete_answer(const EnvironmentScript& script, const nlohmann::json& sent) {
  nlohmann::json facts = script.facts.is_null()
                             ? nlohmann::json{{"observations", value_or_null(sent, "observations")}}
                             : script.facts;
  nlohmann::json ticket = ticket_for(sent["request"], "CODING_ENVIRONMENT_FACTS");
  // The hash is taken over the compact dump before facts is moved into the answer below. A script
  // may put its own hash here, which then need not match the facts.
  ticket["facts_hash"] = script.facts_hash ? *script.facts_hash : sha256_label_of(facts.dump());
  nlohmann::json answer = record("USE_FACTS");
  answer["environment_context"] = {{"facts", std::move(facts)}, {"ticket", std::move(ticket)}};
  return answer;
}

}  // namespace

std::string workspace_hash_of(const nlohmann::json& current_files) {
  // The map sorts by path, so the order of the files does not change the hash; of two entries with
  // one path the later wins. For example, b with "sha256:2" and a with "1" give
  // [["a","1"],["b","2"]].
  std::map<std::string, std::string> inventory;
  if (current_files.is_array()) {
    for (const nlohmann::json& file : current_files) {
      std::string hash = file.value("content_hash", "");
      if (hash.starts_with("sha256:")) hash.erase(0, 7);
      inventory[file.value("path", "")] = hash;
    }
  }
  // No files, or a value that is not an array, hashes this fixed text and not an empty list.
  if (inventory.empty()) return sha256_label_of("EMPTY_PROJECT");
  nlohmann::json pairs = nlohmann::json::array();
  for (const auto& [path, hash] : inventory) pairs.push_back({path, hash});
  return sha256_label_of(pairs.dump());
}

FixtureService::Handler environment_prepare(EnvironmentScript script) {
  return [script = std::move(script)](const RecordedRequest& request) -> Reply {
    const nlohmann::json sent = nlohmann::json::parse(request.body, nullptr, false);
    if (!sent.is_object() || !sent.contains("request")) return Reply::json(400, R"({"error":"bad request"})");
    if (script.before_reply) script.before_reply(sent);
    // Tested before skip, so a script that skips still answers COMPLETE with facts.
    if (sent.value("stage", "") == "COMPLETE") return Reply::json(200, complete_answer(script, sent).dump());
    if (script.skip) return Reply::json(200, record("SKIP").dump());
    nlohmann::json ticket = ticket_for(sent["request"], "READ_ENVIRONMENT_METADATA");
    ticket["max_file_bytes"] = 1'000'000;
    ticket["max_total_bytes"] = 2'000'000;
    ticket["probes"] = nlohmann::json::array({"node"});
    ticket["reads"] = nlohmann::json::array({"package.json"});
    // The script's members go on last, once the defaults above are in place.
    lay_over_members(ticket, script.inspect_ticket);
    nlohmann::json answer = record("INSPECT");
    answer["ticket"] = std::move(ticket);
    return Reply::json(200, answer.dump());
  };
}

}  // namespace kovra::fixture
