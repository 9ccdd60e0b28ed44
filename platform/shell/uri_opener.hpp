// Opens a web address in the user's default browser, the way xdg-open does (the desktop's default
// handler for the address's scheme). The launch is handed to the main loop's thread, where GIO's
// launch context belongs, and waited for; any thread may call it.
#pragma once
#include <string>

namespace kovra::platform::shell {

// True when the desktop started a handler for the address; false when it reported a failure.
bool open_uri_in_browser(const std::string& uri);

}  // namespace kovra::platform::shell
