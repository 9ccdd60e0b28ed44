#include "platform/shell/uri_opener.hpp"

#include <gio/gio.h>

#include "platform/shell/main_thread.hpp"

namespace kovra::platform::shell {

bool open_uri_in_browser(const std::string& uri) {
  auto launch = [&uri] {
    GError* error = nullptr;
    const gboolean launched = g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &error);
    if (error != nullptr) g_error_free(error);
    return launched != FALSE;
  };
  return run_on_main_and_wait(launch, core::CancellationToken()).value_or(false);
}

}  // namespace kovra::platform::shell
