// Points the program's connection under a throwaway home at a service origin, with placeholder keys
// for the Kovra slot and the profile's provider in the session's keyring: what the end-to-end tests
// and the window benchmarks set up before starting the program against the loopback fixture service.
#pragma once
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "app/api/api.hpp"
#include "app/api/credentials.hpp"
#include "app/api/profiles.hpp"
#include "core/secret.hpp"

namespace kovra::tests {

// Stores a placeholder key in the slot's keyring entry; the failure's message, empty on success.
inline std::string store_placeholder_key(const app::Settings& settings, std::string_view slot) {
  auto target = app::credential_target(settings, slot);
  if (!target) return target.error().message;
  auto written = app::write_credential(*target, core::SecretString(std::string("e2e-placeholder-key")));
  if (!written) return written.error().message;
  return {};
}

// Writes the connection settings under `home` and stores the keys; the failure's message, empty on
// success.
inline std::string connect_home_to(const std::filesystem::path& home, const std::string& origin) {
  app::Settings settings = app::default_settings();
  settings.origin = origin;
  settings.profile = "chatgpt";
  settings.effort = "high";
  const std::filesystem::path config = home / "config" / "com.kovra.desktop";
  std::filesystem::create_directories(config);
  std::ofstream(config / "connection.json") << app::settings_to_file_text(settings);
  if (std::string failed = store_placeholder_key(settings, app::kKovraSlot); !failed.empty()) return failed;
  auto profile = app::resolve_profile(settings);
  if (!profile) return "the profile has no provider";
  return store_placeholder_key(settings, profile->provider);
}

}  // namespace kovra::tests
