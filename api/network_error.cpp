/*
 * Turns a transport failure into the NETWORK error the user reads, and rewrites such an error when
 * the service has already answered earlier work. The fixed line goes first in the message so that
 * the rewrite can find it as a prefix and swap it alone, leaving origin and cause as they were.
 * Message line and outcome are chosen from the same flag and have to change together.
 */
#include "api/network_error.hpp"

#include <string>

namespace kovra::api {

std::string_view transport_cause_text(TransportCause cause) {
  switch (cause) {
    case TransportCause::Refused:
      return "ไม่มี server รับการเชื่อมต่อที่ address และ port นี้ (ถูกปฏิเสธ)";
    case TransportCause::HostNotFound:
      return "หาชื่อเครื่องนี้ไม่พบ";
    case TransportCause::NoAnswer:
      return "ไม่มีคำตอบภายในเวลาที่กำหนด";
    case TransportCause::TlsUnfinished:
      return "server รับการเชื่อมต่อแต่ทำ TLS handshake ไม่เสร็จภายในเวลาที่กำหนด";
    case TransportCause::TlsFailed:
      return "เริ่ม TLS ไม่สำเร็จ; port นี้อาจไม่ใช่ HTTPS";
    case TransportCause::CertificateUntrusted:
      return "ใบรับรอง TLS ของ server ไม่ได้ออกโดยผู้ออกใบรับรองที่เครื่องนี้เชื่อถือ";
    case TransportCause::CertificateOtherName:
      return "ใบรับรอง TLS ของ server ออกให้ชื่ออื่น ไม่ตรงกับ host นี้";
    case TransportCause::CertificateExpired:
      return "ใบรับรอง TLS ของ server หมดอายุแล้ว";
    case TransportCause::CertificateNotYetValid:
      return "ใบรับรอง TLS ของ server ยังไม่ถึงวันเริ่มใช้ (ตรวจนาฬิกาของเครื่อง)";
    case TransportCause::CertificateRejected:
      return "ใบรับรอง TLS ของ server ใช้ไม่ได้";
    case TransportCause::Broken:
      // Broken shares the return after the switch, which also covers a value outside the
      // enumeration.
      break;
  }
  return "การเชื่อมต่อขาดก่อนได้คำตอบ";
}

core::ApiError network_error(std::string_view origin, const SendFailure& failure) {
  std::string message(failure.request_unsent ? kNetworkNotSentMessage : kNetworkMessage);
  message += " · ";
  message += origin;
  message += ": ";
  message += transport_cause_text(failure.cause);
  message += " · ";
  message += kMendInSetting;
  return core::ApiError::create("NETWORK", message,
                                failure.request_unsent ? core::kOutcomeNotSent : core::kOutcomeUnknown);
}

core::ApiError after_service_answered(core::ApiError error) {
  // An error already marked unknown passes through, so applying this twice changes nothing more.
  if (error.code != "NETWORK" || error.outcome != core::kOutcomeNotSent) return error;
  // A message with another opening keeps its text; the outcome below still changes.
  if (error.message.starts_with(kNetworkNotSentMessage))
    error.message.replace(0, kNetworkNotSentMessage.size(), kNetworkMessage);
  error.outcome = core::kOutcomeUnknown;
  return error;
}

}  // namespace kovra::api
