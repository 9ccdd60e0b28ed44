// The generation profile of a self-test against a loopback fixture. The fixture's connection starts
// from the default settings, whose profile is empty, and every service request needs a profile for
// its provider and model members; the self-tests use one fixed profile whose model is also the one
// the direct question probe asks for.
#pragma once
#include <expected>
#include <string_view>

#include "core/api_error.hpp"

namespace kovra::app {

class Api;

inline constexpr std::string_view kFixtureProfile = "zai";
inline constexpr std::string_view kFixtureEffort = "high";

// Sets the fixture profile and effort, unless a profile is already chosen. Only for a fixture state.
std::expected<void, core::ApiError> use_fixture_generation(Api& api);

}  // namespace kovra::app
