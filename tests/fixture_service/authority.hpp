// "/v1/desktop/authority/decide" of the fixture service: answers a decide request with an authority
// record bound to it (authority, schema version, ids, kind and the SHA-256 of the exact request
// bytes received), or with one deliberately wrong binding, so tests can prove that the desktop acts
// on no record that is not bound to the request it sent.
#pragma once
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/fixture_service/fixture_service.hpp"

namespace kovra::fixture {

inline constexpr std::string_view kAuthorityDecideRoute = "/v1/desktop/authority/decide";

enum class AuthorityBinding {
  kBound,
  kWrongRequestHash,       // the hash of other bytes
  kHashOfPrettyText,       // the hash of the same request written with white space
  kSchemaVersionFraction,  // 1.0 instead of the integer 1
  kSchemaVersionText,      // "1"
  kWrongAuthority,         // "SERVER_DESKTOP_WORKFLOW"
  kWrongProjectId,
  kWrongRequestId,
  kMissingKind,
};

struct AuthorityScript {
  AuthorityBinding binding = AuthorityBinding::kBound;
  // Members of the decision itself, laid over the kind's default decision (a member set to null is
  // removed). The defaults: "source_check" a complete PASSED result; "preview" "OPEN" for the first
  // address the desktop reported; "runtime_ui" every action offered (`actions`), nothing built or
  // run yet and no repair; "proposal" "NO_ACTION" with the proposal_id of the observations; other
  // kinds none.
  nlohmann::json decision = nlohmann::json::object();
  // When not empty, the decisions of the requests in turn (each laid over the default, after
  // `decision`), the last one repeated: a preview that is first probed, then opened.
  std::vector<nlohmann::json> decisions;
  // Runs before the reply is sent, with the parsed request (for example to change a project file
  // while the desktop waits).
  std::function<void(const nlohmann::json& request)> before_reply;
};

// "sha256:" + lower-case hex SHA-256 of the bytes.
std::string sha256_label_of(std::string_view bytes);

// Sets each member of `changes` on the target object; a null member removes the target's member.
void lay_over_members(nlohmann::json& target, const nlohmann::json& changes);

FixtureService::Handler authority_decide(AuthorityScript script);

}  // namespace kovra::fixture
