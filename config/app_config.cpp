/*
 * Assembles the shell configuration in one pass: build_app_context takes the window from
 * main_window, then the asset table, then the policy built from the asset hashes, and returns an
 * error text instead of a partly filled configuration as soon as a check fails.
 */
#include "config/app_config.hpp"

#include <glib.h>

namespace kovra::config {

std::string content_security_policy(std::span<const std::string_view> script_hashes) {
  std::string script_src = "script-src 'self'";
  for (auto hash : script_hashes) {
    // The space goes in front of each hash, so an empty list leaves exactly "script-src 'self'".
    script_src += ' ';
    script_src += hash;
  }
  return "default-src 'self'; " + script_src +
         "; style-src 'self' 'unsafe-inline'; img-src 'self' data:; connect-src ipc: kovra://ipc; "
         "font-src 'self'; worker-src 'self' blob:";
}

platform::shell::WindowSettings main_window() {
  platform::shell::WindowSettings window;
  window.label = "main";
  window.title = std::string(kProductName);
  window.width = 1360;
  window.height = 900;
  window.min_width = 850;
  window.min_height = 600;
  window.background_rgb = 0x101417;
  return window;
}

std::expected<platform::shell::ShellConfig, std::string> build_app_context() {
  platform::shell::ShellConfig config;
  config.identifier = std::string(kIdentifier);
  config.window = main_window();
  config.start_path = "/index.html";
  config.assets = platform::shell::AssetTable(embedded_assets());
  if (config.assets.find("/index.html") == nullptr)
    return std::unexpected(std::string("no embedded index.html"));
  config.content_security_policy = content_security_policy(asset_script_hashes());
  config.sandbox = true;
  const char* data_home = g_get_user_data_dir();
  if (data_home == nullptr || *data_home == '\0') return std::unexpected(std::string("no user data folder"));
  // GLib owns data_home, so it is copied and not freed. With "/home/u/.local/share" the result is
  // "/home/u/.local/share/com.kovra.desktop/webview".
  config.data_dir = std::string(data_home) + "/" + std::string(kIdentifier) + "/webview";
  return config;
}

}  // namespace kovra::config
