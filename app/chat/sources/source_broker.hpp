// The source broker of one streamed request: while the stream is open the service may ask for project
// sources the request did not carry (a project file's text, or a breadcrumb from the project's
// memory). The broker polls the service for its pending reads, checks each against the request's
// SourceContext, and supplies what passes, one exchange at a time. A file leaves the host only when
// the request's snapshot lists it with the hash the service named and it still has those bytes; each
// file is entered into the context's descriptors (path -> hash) before it is sent. No read id is
// served twice in one run. The broker never finishes on its own: it ends only with an error.
//
// How the turn calls it, on a task of core::tasks beside the stream (the race of the streamed turn):
//
//   core::CancellationToken broker_cancel = admission.cancel.child();   // fired to drop the broker
//   auto ended = run_source_broker(context, projects, admission.client, keys, broker_cancel,
//                                  admission.request_id, body);
//   // `ended` never holds a value; its error is CANCELLED once broker_cancel (or the request's token)
//   // fired, else the failure that ended the broker (SOURCE_CONTEXT_INVALID for a refused read or
//   // supply, or the exchange's own error).
//
// Lifetimes: everything passed by reference must outlive the call itself, not only the race, and must
// not change meanwhile: a broker branch either captures copies (a SourceContext copy shares the
// descriptors map, an ApiClient copy its connections, RequestKeys::clone the keys, the body and request
// id by value) or its owner waits for the branch to return before it wipes the body or drops the
// context, as the stream's core::biased_race does. `projects` is the managed state.
//
// Dropping the broker = firing its token: every wait (the 100 ms pause between empty polls, an
// exchange in flight) looks at the token first and returns CANCELLED promptly; a supply already sent
// is not taken back. A file read in progress (at most 1,500,000 bytes) finishes first. Blocking.
#pragma once
#include <chrono>
#include <expected>
#include <string_view>

#include "api/client.hpp"
#include "api/keys.hpp"
#include "app/chat/sources/sources.hpp"
#include "app/projects/projects.hpp"
#include "core/api_error.hpp"
#include "core/cancel.hpp"
#include "core/json.hpp"

namespace kovra::app {

inline constexpr std::string_view kSourcePollRoute = "/v1/project/context/poll";
inline constexpr std::string_view kSourceSupplyRoute = "/v1/project/context/supply";
inline constexpr std::string_view kSourceBrokerAuthority = "KOVRA_SOURCE_BROKER";
inline constexpr std::chrono::milliseconds kIdlePollPause{100};

inline constexpr std::string_view kBrokerAuthorityInvalid = "Source broker authority ไม่ถูกต้อง";
inline constexpr std::string_view kBrokerNoReadList = "Source broker ไม่ส่ง read list";
inline constexpr std::string_view kBrokerRepeatedRead = "Source broker ขอซ้ำหรือเกินขอบเขต";
inline constexpr std::string_view kSourceReadKindUnsupported = "Source read kind ไม่รองรับ";
inline constexpr std::string_view kBreadcrumbStoreNotReady = "Breadcrumb store ไม่พร้อม";
inline constexpr std::string_view kBreadcrumbFactsChanged = "Breadcrumb facts เปลี่ยนหลัง Server เลือก กรุณาขอใหม่";
inline constexpr std::string_view kBreadcrumbOutsideSnapshot = "Breadcrumb นอก snapshot ของคำขอ";
inline constexpr std::string_view kBreadcrumbDescriptorChanged = "Breadcrumb descriptor เปลี่ยนแล้ว";
inline constexpr std::string_view kSupplyNotAccepted = "Kovra ไม่รับ source ที่ร้องขอ";

// Serves the service's reads for `request_id` until an error ends it. Never returns a value.
std::expected<void, core::ApiError> run_source_broker(const SourceContext& context, Projects& projects,
                                                      const api::ApiClient& client,
                                                      const api::RequestKeys& keys,
                                                      const core::CancellationToken& cancel,
                                                      std::string_view request_id, const core::Json& body);

}  // namespace kovra::app
