// The one place requests may go: an https origin, or plain http on a loopback host. The text is read
// the way a browser's URL parser reads it (scheme and host lower-cased, international host names in
// their ASCII form, IPv4 and IPv6 forms normalized, a default port dropped), so what the user typed
// and what is stored can never disagree about the host.
#pragma once
#include <expected>
#include <string>
#include <string_view>

#include "core/api_error.hpp"

namespace kovra::api {

// The normalized origin: scheme "://" host, and ":" port when it is not the scheme's default.
std::expected<std::string, core::ApiError> validate_origin(std::string_view text);

}  // namespace kovra::api
