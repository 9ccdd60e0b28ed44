/*
 * Launches the address on the main loop's thread and turns GIO's outcome into nothing or a reason:
 * the desktop's own words first, a fixed text when it gave none.
 */
#include "platform/shell/uri_opener.hpp"

#include <gio/gio.h>

#include "platform/shell/main_thread.hpp"

namespace kovra::platform::shell {

std::expected<void, std::string> open_uri_in_browser(const std::string& uri) {
  auto launch = [&uri]() -> std::expected<void, std::string> {
    GError* error = nullptr;
    const gboolean launched = g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &error);
    std::string reason;
    if (error != nullptr) {
      // Copied before g_error_free, which releases the message along with the error.
      reason = error->message != nullptr ? error->message : "";
      g_error_free(error);
    }
    if (launched != FALSE) return {};
    return std::unexpected(reason.empty() ? std::string(kNoBrowserReason) : reason);
  };
  return run_on_main_and_wait(launch, core::CancellationToken())
      .value_or(std::unexpected(std::string(kWindowGoneReason)));
}

}  // namespace kovra::platform::shell
