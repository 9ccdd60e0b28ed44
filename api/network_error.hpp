// The NETWORK error of a request that got no answer: the fixed line every such failure opens with,
// then the origin that was tried and why the connection failed in words a user can act on, and where
// the origin is mended. Its outcome is "not_sent" when the connection or its TLS handshake never
// completed (no byte of the request left), else "unknown".
#pragma once
#include <string_view>

#include "api/http.hpp"
#include "core/api_error.hpp"

namespace kovra::api {

inline constexpr std::string_view kNetworkMessage = "เชื่อมต่อ Kovra ไม่สำเร็จ; ผล provider ยังไม่ทราบ ไม่มี retry";
inline constexpr std::string_view kMendInSetting = "ตรวจ Kovra server ใน Tools → Setting";

// The cause in the user's words.
std::string_view transport_cause_text(TransportCause cause);

core::ApiError network_error(std::string_view origin, const SendFailure& failure);

}  // namespace kovra::api
