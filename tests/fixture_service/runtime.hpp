// "/v1/desktop/runtime/prepare" of the fixture service: answers a runtime request with a runtime
// record bound to it as the service binds one (the request's ids and action, and the binding hashes
// of its files, facts and observations over their canonical JSON text, hashed here on the service's
// side), granting a check-only answer or an execution; each test lays the members it needs over it
// (operations, pipeline steps, a wrong hash) to see what the desktop accepts.
#pragma once
#include <functional>
#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

#include "tests/fixture_service/fixture_service.hpp"

namespace kovra::fixture {

inline constexpr std::string_view kRuntimePrepareRoute = "/v1/desktop/runtime/prepare";

struct RuntimeScript {
  // Members laid over the bound record (a member set to null is removed).
  nlohmann::json record = nlohmann::json::object();
  // Runs before the reply is sent, with the parsed request.
  std::function<void(const nlohmann::json& request)> before_reply;
  // Sent instead of the bound record (an error receipt, a failing status).
  std::optional<Reply> reply;
};

// The record for a request: "CHECK_ONLY" (ready) when it asks for a check only, else "EXECUTE" with
// the request's own install choice, no operations and only the root "Cargo.lock" as mutable path.
nlohmann::json bound_runtime_record(const nlohmann::json& request);

FixtureService::Handler runtime_prepare(RuntimeScript script);

}  // namespace kovra::fixture
