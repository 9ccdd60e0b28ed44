// "/v1/desktop/environment/prepare" of the fixture service: the "PREPARE" stage answers with the
// skip record or with an "INSPECT" ticket bound to the request copy it received (ids, confirmed
// intent and the workspace hash of its current files, worked out here on its own), and the
// "COMPLETE" stage with signed facts. Scripts lay members over the ticket or the answer so tests can
// show that the desktop refuses every record that is not bound to what it sent.
#pragma once
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "tests/fixture_service/fixture_service.hpp"

namespace kovra::fixture {

inline constexpr std::string_view kEnvironmentPrepareRoute = "/v1/desktop/environment/prepare";

struct EnvironmentScript {
  bool skip = false;
  // Laid over the "INSPECT" ticket (limits, probes, reads, scope, times); null removes a member.
  nlohmann::json inspect_ticket = nlohmann::json::object();
  // The facts of the "COMPLETE" answer; null: {"observations": <what the desktop sent>}.
  nlohmann::json facts = nullptr;
  // The facts hash of the "COMPLETE" answer; none: the SHA-256 label of the facts' compact text
  // with sorted keys.
  std::optional<std::string> facts_hash;
  // Runs before each reply with the parsed request (for example to change a project file).
  std::function<void(const nlohmann::json& request)> before_reply;
};

// The workspace hash of a list of current files, as the service computes it.
std::string workspace_hash_of(const nlohmann::json& current_files);

FixtureService::Handler environment_prepare(EnvironmentScript script);

}  // namespace kovra::fixture
