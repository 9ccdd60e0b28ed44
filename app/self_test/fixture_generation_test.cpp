/*
 * Checks the fixture setup on an API state built here, first with no profile set and then with one
 * chosen beforehand.
 */
#include "app/self_test/fixture_generation.hpp"

#include <gtest/gtest.h>

#include "app/api/api.hpp"
#include "app/api/profiles.hpp"

namespace kovra::app {
namespace {

TEST(FixtureGeneration, AFixtureStateGetsAProfileThatResolvesAndKeepsAChosenOne) {
  auto fixture = *fixture_api_state("http://127.0.0.1:9");
  ASSERT_TRUE(use_fixture_generation(*fixture).has_value());
  // Copies the settings out, so the checks below read a snapshot and do not need to hold the lock.
  Settings settings = (*lock_api(*fixture))->settings;
  EXPECT_EQ(settings.profile, kFixtureProfile);
  EXPECT_EQ(settings.effort, kFixtureEffort);
  auto profile = resolve_profile(settings);
  ASSERT_TRUE(profile.has_value()) << profile.error().message;
  EXPECT_EQ(profile->model, "glm-5.3-flash");

  (*lock_api(*fixture))->settings.profile = "chatgpt";
  ASSERT_TRUE(use_fixture_generation(*fixture).has_value());
  EXPECT_EQ((*lock_api(*fixture))->settings.profile, "chatgpt");
}

}  // namespace
}  // namespace kovra::app
