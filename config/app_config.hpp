// The shell configuration fixed at build time: the application's identity, its one window, the
// content-security policy of the page, and the embedded front end.
#pragma once
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "platform/shell/shell.hpp"

namespace kovra::config {

inline constexpr std::string_view kIdentifier = "com.kovra.desktop";
inline constexpr std::string_view kProductName = "Kovra Desktop";
inline constexpr std::string_view kVersion = "0.4.135";
inline constexpr std::string_view kPackageName = "kovra-desktop";

// The front end's files and the hashes of its scripts ("'sha256-<base64>'", sorted), generated
// from the front-end build.
std::span<const platform::shell::EmbeddedAsset> embedded_assets();
std::span<const std::string_view> asset_script_hashes();

// The page's policy; the script hashes follow 'self' in script-src. The page may reach nothing
// outside its own origin: connect-src names only the IPC sources.
std::string content_security_policy(std::span<const std::string_view> script_hashes);

// The main window: "main", "Kovra Desktop", 1360 x 900, at least 850 x 600, #101417 behind it.
platform::shell::WindowSettings main_window();

// The complete shell context: identity, window, policy, embedded assets, and the folder where the
// web view keeps the page's local storage.
std::expected<platform::shell::ShellConfig, std::string> build_app_context();

}  // namespace kovra::config
