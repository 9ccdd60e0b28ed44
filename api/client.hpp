// The server client: the validated origin, the closed allow-list of routes, and request building
// with the key header and the apply-plan finalization header.
#pragma once
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "api/http.hpp"
#include "api/request_reach.hpp"
#include "core/api_error.hpp"
#include "core/json.hpp"

namespace kovra::api {

// Built once, then shared read-only; copies share the three clients and their connection pools.
struct ApiClient {
  std::string origin;
  HttpClientHandle standard_client;  // HTTP/1.1 or HTTP/2, 660 s in all: the JSON routes
  HttpClientHandle http1_client;     // HTTP/1.1 only, 660 s in all
  HttpClientHandle stream_client;    // HTTP/1.1 or HTTP/2, no total time-out: the stream routes
  // Where the exchanges note how far the requests of one press got; none on a client made for no
  // single press (the connection's own client), which notes nothing.
  std::shared_ptr<RequestReach> reach;

  // `new` in the service's vocabulary; the name is taken in C++.
  static std::expected<ApiClient, core::ApiError> create(std::string_view origin);
  // A copy for the requests of one new press: the same connections, a reach of its own.
  ApiClient for_press() const;
};

// The error a press that ran on this client ends with (settle_press_error); unchanged on a client
// with no reach.
core::ApiError press_error(const ApiClient& client, core::ApiError error);

// The refusal of a command that ran on this client, marked when the service answered before it
// (note_service_answered); unchanged on a client with no reach.
core::ApiError answered_refusal(const ApiClient& client, core::ApiError error);

inline constexpr std::chrono::seconds kTotalTimeout{660};

std::expected<HttpClientHandle, core::ApiError> build_http_client(bool http1_only, bool total_timeout);

bool is_allowed_route(std::string_view route, bool stream);

// Method POST to origin + route. The caller's body is never changed.
std::expected<HttpRequest, core::ApiError> build_request(const ApiClient& client, std::string_view route,
                                                         const core::Json& body, std::string_view kovra_key,
                                                         bool stream);

}  // namespace kovra::api
