/*
 * Answers a runtime request by parsing its body, building a record bound to that request, and
 * laying a test's own members over it. Hashes are taken over the parsed JSON written out again, so
 * spacing and member order in the received body do not change them. A body that is no JSON object
 * gets a 400 before the script's hook or fixed reply is considered.
 */
#include "tests/fixture_service/runtime.hpp"

#include <utility>

#include "tests/fixture_service/authority.hpp"

namespace kovra::fixture {
namespace {

// nlohmann's compact form: members in byte order, raw UTF-8, only quotation mark, backslash and
// control characters escaped; the text the desktop hashes too.
std::string binding_hash_of(const nlohmann::json& value) { return sha256_label_of(value.dump()); }

}  // namespace

// The request must be an object, since value() throws on any other type. An absent member reads as
// null, so a request without current_files gets the hash of the text "null".
nlohmann::json bound_runtime_record(const nlohmann::json& request) {
  const auto member = [&](const char* name) { return request.value(name, nlohmann::json()); };
  nlohmann::json record = {{"authority", "SERVER_DESKTOP_RUNTIME"},
                           {"schema_version", 1},
                           {"project_id", member("project_id")},
                           {"run_id", member("run_id")},
                           {"action", member("action")},
                           {"snapshot_hash", binding_hash_of(member("current_files"))},
                           {"executor_schema_version", 2},
                           {"snapshot_policy", "SOURCE_EXCEPT_CARGO_LOCK_V1"},
                           {"mutable_source_paths", {"Cargo.lock"}},
                           {"python_environment_contract", "KOVRA_PYTHON_ENVIRONMENT_V1"},
                           {"python_run_policy", "SNAPSHOT_NO_FLASK_RELOADER_OR_DEBUGGER_V1"}};
  if (request.contains("runtime_facts")) record["facts_hash"] = binding_hash_of(request["runtime_facts"]);
  if (request.contains("execution_observations")) {
    record["execution_observations_hash"] = binding_hash_of(request["execution_observations"]);
  }
  // Only a JSON true counts: an absent member, null or the string "true" falls through to an
  // execution.
  if (member("check_only") == true) {
    record["command"] = "CHECK_ONLY";
    record["requires_user_consent"] = false;
    record["ready"] = true;
  } else {
    record["command"] = "EXECUTE";
    record["requires_user_consent"] = true;
    record["install_dependencies"] = member("install_dependencies") == true;
    record["continuation_condition"] = {{"status", "COMPLETED"}, {"exit_code", 0}};
  }
  return record;
}

FixtureService::Handler runtime_prepare(RuntimeScript script) {
  return [script = std::move(script)](const RecordedRequest& request) -> Reply {
    nlohmann::json sent = nlohmann::json::parse(request.body, nullptr, false);
    if (!sent.is_object()) {
      return Reply::json(400, R"({"error":{"code":"INVALID_INPUT","message":"bad runtime request"}})");
    }
    if (script.before_reply) script.before_reply(sent);
    if (script.reply) return *script.reply;
    nlohmann::json record = bound_runtime_record(sent);
    // The overlay is shallow: a nested object replaces the bound one whole. Since null removes a
    // member, a script cannot use it to send one that is null.
    for (const auto& [name, value] : script.record.items()) {
      if (value.is_null()) {
        record.erase(name);
      } else {
        record[name] = value;
      }
    }
    return Reply::json(200, record.dump());
  };
}

}  // namespace kovra::fixture
