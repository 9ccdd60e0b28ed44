// The fixed catalogue of generation profiles and the profile that settings name.
#pragma once
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "app/api/settings.hpp"
#include "core/api_error.hpp"

namespace kovra::app {

struct ProfileEntry {
  std::string_view id;
  std::string_view provider;
  std::string_view model;
  std::span<const std::string_view> efforts;
};

// The 32 profiles; no other id is valid.
std::span<const ProfileEntry> profile_catalogue();

// The profile of settings.profile, or INVALID_INPUT "Profile ไม่รองรับ" (an empty id included).
std::expected<ProfileEntry, core::ApiError> resolve_profile(const Settings& settings);

}  // namespace kovra::app
