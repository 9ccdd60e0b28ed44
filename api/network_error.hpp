// The NETWORK error of a request that got no answer: a line that says what the failure means for the
// request, then the origin that was tried and why the connection failed in words a user can act on,
// and where the origin is mended. When the connection or its TLS handshake never completed (no byte
// of the request left) the outcome is "not_sent" and the line says that the request was not sent, so
// nothing happened at the service; otherwise the outcome is "unknown" and the line says that the
// result is not known. Once the service has answered an earlier request of the same work, a later
// request that was never sent no longer means that the work did nothing there:
// `after_service_answered` reads such a failure as one whose result is not known.
#pragma once
#include <string_view>

#include "api/http.hpp"
#include "core/api_error.hpp"

namespace kovra::api {

// The request may have reached the service.
inline constexpr std::string_view kNetworkMessage = "เชื่อมต่อ Kovra ไม่สำเร็จ; ผล provider ยังไม่ทราบ ไม่มี retry";
// No byte of the request left the desktop.
inline constexpr std::string_view kNetworkNotSentMessage =
    "เชื่อมต่อ Kovra ไม่สำเร็จ; ยังไม่ได้ส่งคำขอ จึงไม่มีผลใดเกิดที่ server ส่งใหม่ได้เมื่อแก้สาเหตุแล้ว"
    " ไม่มี retry อัตโนมัติ";
inline constexpr std::string_view kMendInSetting = "ตรวจ Kovra server ใน Tools → Setting";

// The cause in the user's words.
std::string_view transport_cause_text(TransportCause cause);

core::ApiError network_error(std::string_view origin, const SendFailure& failure);

// The failure of a request of work that the service has already answered in part (a later request
// of a press, settle_press_error; a file supply or a consent exchange beside an open stream). A
// NETWORK error that says nothing was sent would tell the user that the work left
// nothing at the service: it becomes the NETWORK error of a request whose result is not known
// (outcome "unknown", the origin and cause kept). Any other error is unchanged.
core::ApiError after_service_answered(core::ApiError error);

}  // namespace kovra::api
