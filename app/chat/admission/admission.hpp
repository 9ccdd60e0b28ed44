// Admission of server requests into the Api state's table of active requests.
//
// Every request the page sends, and every internal workflow that must not overlap others, is admitted
// here first: the id must be a UUID, the body a bounded JSON object without the members only the
// native side may set, the application not closing, no cancel queued for the id, at most 8 requests
// at a time and the apply-plan and rollover workflows alone. The checks and the insertion happen under
// one holding of the Api lock. The returned handle keeps the entry; dropping it, on any path, removes it.
#pragma once
#include <cstddef>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "api/client.hpp"
#include "app/api/api.hpp"
#include "app/api/settings.hpp"
#include "core/api_error.hpp"
#include "core/cancel.hpp"
#include "core/json.hpp"

namespace kovra::app {

inline constexpr std::size_t kMaxActiveRequests = 8;
inline constexpr std::size_t kMaxRequestBodyBytes = 4'000'000;
inline constexpr long long kEarlyCancelSeconds = 120;

inline constexpr std::string_view kChatStreamRoute = "/v1/chat/completions/stream";
inline constexpr std::string_view kRolloverTag = "internal:rollover";
inline constexpr std::string_view kApplyPlanTag = "internal:apply-plan";

inline constexpr std::string_view kRequestIdNotUuid = "Request ID ต้องเป็น UUID";
inline constexpr std::string_view kRendererPayloadInvalid =
    "Renderer payload ไม่ถูกต้อง หรือมี credential/config fields";
inline constexpr std::string_view kJsonInvalid = "JSON ไม่ถูกต้อง";
inline constexpr std::string_view kAppClosingNoNewWork = "กำลังปิดแอป ยังไม่เริ่มงานใหม่";
inline constexpr std::string_view kCancelledBeforeSend = "ยกเลิกก่อนส่งคำขอ";
inline constexpr std::string_view kRequestOrSettingsBusy = "มีคำขอหรือหน้าต่างตั้งค่าที่ยังทำงานอยู่";

// The request counts as active while this handle lives. Move-only.
class RequestAdmission {
 public:
  RequestAdmission(RequestAdmission&& other) noexcept;
  RequestAdmission& operator=(RequestAdmission&&) = delete;
  RequestAdmission(const RequestAdmission&) = delete;
  ~RequestAdmission();

  std::string request_id;  // exactly as the caller passed it
  api::ApiClient client;   // the request runs against these copies, whatever changes later; its
                           // reach is this press's own (press_error)
  Settings settings;
  core::CancellationToken cancel;  // the same token as the table entry's
  bool fixture = false;

 private:
  friend std::expected<RequestAdmission, core::ApiError> register_api_request(const std::shared_ptr<Api>& api,
                                                                              std::string_view request_id,
                                                                              std::string_view route,
                                                                              const core::Json& body);
  RequestAdmission(std::shared_ptr<Api> api, std::string request_id, api::ApiClient client, Settings settings,
                   core::CancellationToken cancel, bool fixture);
  std::shared_ptr<Api> api_;  // null once moved from
};

// True when some object member at any depth (arrays entered) is named like one of the 13 members
// that only the native side may add (keys, provider and model, generation, native tools,
// environment facts). Names compare case-sensitively; values do not matter.
bool has_forbidden_key(const core::Json& body);

// Compact JSON size of the body, or nothing when it cannot be written.
std::optional<std::size_t> compact_size(const core::Json& body);

// Admits one request (a service route or an internal tag such as "internal:apply-plan"). Every
// refusal is an ApiError with outcome "not_sent", no status and no body, and leaves the table as it
// was; only a queued early cancel of the id is used up by its refusal.
std::expected<RequestAdmission, core::ApiError> register_api_request(const std::shared_ptr<Api>& api,
                                                                     std::string_view request_id,
                                                                     std::string_view route,
                                                                     const core::Json& body);

// Drops early cancels that arrived 120 seconds or more before now.
void prune_early_cancels(ApiInner& inner, core::Instant now);

}  // namespace kovra::app
