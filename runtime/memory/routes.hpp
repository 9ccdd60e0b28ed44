// The read side of applied functions: the route inventory of a project (one fact per route record,
// bound to its Soft Bread record, with the Short Note entries that applied it), the code-free Soft
// Bread lines of the routes chosen for a turn, and the content behind one breadcrumb the service asks
// for. Only reads; each fails whole with one text, never with a partial list. Each takes the store
// lock (the breadcrumb read only after its request checks) and blocks on the disk.
#pragma once
#include <cstddef>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"

namespace kovra::core {
class CancellationToken;
}

namespace kovra::runtime::memory {

inline constexpr std::string_view kRoutesFolder = "Routes";
inline constexpr std::string_view kSoftFolder = "Soft";
inline constexpr std::size_t kRouteReadLimit = 16'384;
inline constexpr std::size_t kSoftReadLimit = 32'768;
inline constexpr std::size_t kMaxRouteFacts = 4'096;

inline constexpr std::string_view kMsgRoutesUnreadable = "Routes อ่านไม่ได้";
inline constexpr std::string_view kMsgRouteFilename = "Route filename ไม่ถูกต้อง";
inline constexpr std::string_view kMsgRouteId = "Route ID ไม่ถูกต้อง";
inline constexpr std::string_view kMsgRouteMissing = "Route หาย";
inline constexpr std::string_view kMsgRouteDamaged = "Route เสีย";
inline constexpr std::string_view kMsgRouteBinding = "Route binding ไม่ตรง";
inline constexpr std::string_view kMsgSoftMissing = "Soft Bread หาย";
inline constexpr std::string_view kMsgSoftDamaged = "Soft Bread เสีย";
inline constexpr std::string_view kMsgSoftRouteBinding = "Soft/Route binding ไม่ตรง";
inline constexpr std::string_view kMsgRouteFactsTooMany = "Route facts เกินขนาด ไม่ตัดรายการ";
inline constexpr std::string_view kMsgCatalogueRouteMissing = "Route ID missing";
inline constexpr std::string_view kMsgCatalogueRouteInvalid = "Invalid route";
inline constexpr std::string_view kMsgCatalogueSoftMissing = "Soft Bread missing";
inline constexpr std::string_view kMsgCatalogueSoftInvalid = "Invalid Soft Bread";
inline constexpr std::string_view kMsgCatalogueBinding = "Soft catalogue binding mismatch";
inline constexpr std::string_view kMsgCataloguePath = "Route path missing";
inline constexpr std::string_view kMsgBreadcrumbRouteMissing = "Breadcrumb route ไม่ครบ";
inline constexpr std::string_view kMsgBreadcrumbRouteInvalid = "Breadcrumb route ไม่ถูกต้อง";
inline constexpr std::string_view kMsgBreadcrumbOutside = "Breadcrumb นอก context ที่ได้รับสิทธิ์";
inline constexpr std::string_view kMsgBreadcrumbPayload = "Breadcrumb payload ไม่ครบ";
inline constexpr std::string_view kMsgBreadcrumbBinding = "Breadcrumb descriptor binding ไม่ตรง";
inline constexpr std::string_view kMsgBreadcrumbHash = "Breadcrumb hash ไม่ครบ";
inline constexpr std::string_view kMsgBreadcrumbSoftBinding = "Soft Bread binding ไม่ตรง";

// "[[request]route:" + the route id + "]": what links a route to Short Note entries, catalogue lines and
// breadcrumb requests.
std::string route_seed(std::string_view route_id);

// One code-free catalogue line of a chosen route.
struct SoftCatalogueItem {
  std::string path;
  std::string seed;
  std::string identity;
  std::string relation;
  std::string intent;
  bool operator==(const SoftCatalogueItem&) const = default;
};

// The route facts of the project in file-name order: {"hint" (the route descriptor), "state",
// "after_file_hash", "issue_id", "applied_entries"}. At most 4,096.
std::expected<std::vector<core::Json>, std::string> read_route_inventory(
    const std::filesystem::path& root, std::string_view name_space, const core::CancellationToken& cancel);

// The catalogue lines of `descriptors` (route descriptors, as in the facts' "hint"), in their order.
std::expected<std::vector<SoftCatalogueItem>, std::string> read_soft_catalogue(
    const std::filesystem::path& root, std::string_view name_space, std::span<const core::Json> descriptors,
    const core::CancellationToken& cancel);

// {"seed", "route_id", "version", "content_hash", "payload_kind", "content"} for the service's
// breadcrumb `request`, once it matches one of the `permitted` descriptors of the turn: the route's
// original ("ORIGINAL") or its Soft Bread file as stored ("SOFT").
std::expected<core::Json, std::string> read_breadcrumb(const std::filesystem::path& root,
                                                       std::string_view name_space, const core::Json& request,
                                                       std::span<const core::Json> permitted,
                                                       const core::CancellationToken& cancel);

}  // namespace kovra::runtime::memory
