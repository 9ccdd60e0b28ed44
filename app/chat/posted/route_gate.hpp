// The route gate of the page's server commands: the body must be a bounded JSON object, an intent
// that carries the service's automatic effort choice must match the receipt the native side keeps
// for it, and the page may use only its own routes (the server client's allow-list minus the routes
// only the native side calls). Then the request is admitted.
#pragma once
#include <array>
#include <expected>
#include <memory>
#include <string_view>

#include "app/api/api.hpp"
#include "app/chat/admission/admission.hpp"
#include "app/chat/sources/sources.hpp"
#include "core/api_error.hpp"
#include "core/json.hpp"

namespace kovra::app {

inline constexpr std::string_view kPayloadInvalidOrTooLarge = "Renderer payload ไม่ถูกต้อง หรือเกินขนาด";
inline constexpr std::string_view kRouteOutOfScope = "API route ไม่อยู่ในขอบเขต";

// Routes the server client allows that only the native side calls.
inline constexpr std::array<std::string_view, 13> kHostOnlyRoutes = {"/v1/requests/cancel",
                                                                     "/v1/web/capture/complete",
                                                                     "/v1/health/repair/stream",
                                                                     "/v1/project/context/poll",
                                                                     "/v1/project/context/supply",
                                                                     "/v1/desktop/context/prepare",
                                                                     "/v1/desktop/workflow/decide",
                                                                     "/v1/desktop/runtime/prepare",
                                                                     "/v1/session/rollover/prepare",
                                                                     "/v1/apply/create-project-plan",
                                                                     "/v1/apply/modify-project-plan",
                                                                     "/v1/desktop/documents/inspect",
                                                                     "/v1/health/repair-syntax/stream"};

bool is_page_route(std::string_view route, bool stream);

// The caller's body is read, never changed. `stream` is true for api_stream.
std::expected<RequestAdmission, core::ApiError> admit_route_request(const std::shared_ptr<Api>& api,
                                                                    Sources& sources,
                                                                    std::string_view request_id,
                                                                    std::string_view route,
                                                                    const core::Json& body, bool stream);

}  // namespace kovra::app
