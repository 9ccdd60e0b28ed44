// The HTTP version an answer came in, as the question probe reports it.
#pragma once
#include <string>

#include "api/http.hpp"

namespace kovra::api {

// "HTTP/1.0", "HTTP/1.1", "HTTP/2.0" or "HTTP/3.0"; "HTTP/0.9" for anything else.
std::string http_version(const HttpResponse& response);

}  // namespace kovra::api
