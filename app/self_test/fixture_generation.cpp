/*
 * Fills in the fixture's profile and effort while holding one API lock; without a fixture it
 * returns success before locking and changes nothing.
 */
#include "app/self_test/fixture_generation.hpp"

#include <string>

#include "app/api/api.hpp"
#include "core/result.hpp"

namespace kovra::app {

std::expected<void, core::ApiError> use_fixture_generation(Api& api) {
  if (!api.fixture) return {};
  ApiLock inner = KOVRA_TRY(lock_api(api));
  if (!inner->settings.profile.empty()) return {};
  inner->settings.profile = std::string(kFixtureProfile);
  inner->settings.effort = std::string(kFixtureEffort);
  return {};
}

}  // namespace kovra::app
