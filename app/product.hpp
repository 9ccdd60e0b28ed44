// The product's own name, version and host label: what `app_info` reports and what the service is
// told about the desktop it talks to. Kept apart from the entry so that modules deep in the
// families can name the product without reaching up to the program's start-up.
#pragma once

namespace kovra::app {

inline constexpr const char* kProductName = "Kovra Desktop";
inline constexpr const char* kProductVersion = "0.4.135";
inline constexpr const char* kHostLabel = "GTK WebKit";

}  // namespace kovra::app
