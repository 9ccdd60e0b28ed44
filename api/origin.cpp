/*
 * Reduces what the user typed to a normalized origin, or to an INVALID_ORIGIN error with one
 * message for text that does not parse and another for a URL that is not a bare origin.
 */
#include "api/origin.hpp"

#include "api/url.hpp"

namespace kovra::api {

namespace {

constexpr const char* kOriginUnparsable = "Kovra URL ไม่ถูกต้อง";
constexpr const char* kOriginRefused = "ใช้ HTTPS origin หรือ HTTP loopback โดยไม่มี path/key/query";

}  // namespace

std::expected<std::string, core::ApiError> validate_origin(std::string_view text) {
  auto url = parse_url(text);
  if (!url)
    return std::unexpected(
        core::ApiError::create("INVALID_ORIGIN", kOriginUnparsable, core::kOutcomeNotSent));
  const bool loopback = url->host == "localhost" || url->host == "127.0.0.1" || url->host == "[::1]";
  const bool scheme_ok = url->scheme == "https" || (url->scheme == "http" && loopback);
  const bool credentials = !url->username.empty() || !url->password.empty();
  if (!scheme_ok || credentials || url->query || url->fragment || url->path != "/")
    return std::unexpected(core::ApiError::create("INVALID_ORIGIN", kOriginRefused, core::kOutcomeNotSent));
  std::string origin = url->scheme + "://" + url->host;
  if (url->port) {
    origin.push_back(':');
    origin.append(std::to_string(*url->port));
  }
  return origin;
}

}  // namespace kovra::api
