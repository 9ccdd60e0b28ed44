#include "app/chat/sources/source_broker.hpp"

#include <set>
#include <string>
#include <utility>
#include <vector>

#include "api/exchange.hpp"
#include "app/chat/admission/chat_errors.hpp"
#include "app/chat/sources/source_checks.hpp"
#include "app/chat/sources/source_reading.hpp"
#include "core/result.hpp"
#include "runtime/memory/routes.hpp"
#include "runtime/scan/project_scan.hpp"

namespace kovra::app {
namespace {

std::unexpected<core::ApiError> refuse_supply(std::string message) {
  return std::unexpected(source_context_error(std::move(message)));
}

// What one run of the broker holds: the request it serves and the read ids served so far.
struct Broker {
  const SourceContext& context;
  Projects& projects;
  const api::ApiClient& client;
  const api::RequestKeys& keys;
  const core::CancellationToken& cancel;
  std::string_view request_id;
  const core::Json& body;
  std::set<std::string> seen_read_ids;

  std::expected<void, core::ApiError> same_session() const {
    return ensure_same_project_session(context, projects, context.origin, body);
  }
};

// The service's pending reads, from an answer that carries the broker authority.
std::expected<core::Json, core::ApiError> poll_reads(const Broker& broker) {
  const core::Json request{{"request_id", broker.request_id}};
  const core::Json answer =
      KOVRA_TRY(api::exchange_json(broker.client, kSourcePollRoute, request, broker.keys, broker.cancel));
  if (!core::equal(member_or_null(answer, "authority"), kSourceBrokerAuthority)) {
    return refuse_supply(std::string(kBrokerAuthorityInvalid));
  }
  core::Json reads = member_or_null(answer, "reads");
  if (!reads.is_array()) return refuse_supply(std::string(kBrokerNoReadList));
  return reads;
}

// {"file": {"uri","content"}} of a file the snapshot lists with the hash the service named, entered
// into the descriptors before it leaves the host.
std::expected<core::Json, core::ApiError> file_supply(const Broker& broker, const core::Json& read) {
  const core::Json path = member_or_null(read, "path");
  const core::Json hash = member_or_null(read, "content_hash");
  if (!non_empty_text(path) || !non_empty_text(hash)) return refuse_supply(std::string(kSourceContractIncomplete));
  // SameSession: project, connection and session unchanged; the 300-second window does not apply.
  core::Json reply = KOVRA_TRY(read_project_sources(
      broker.context.origin, broker.context, broker.projects, broker.body, SourceReadMode::kSameSession,
      path.get_ref<const std::string&>(), hash.get_ref<const std::string&>(), broker.cancel));
  {
    auto descriptors = broker.context.descriptors->lock();
    if (!descriptors) return refuse_supply(std::string(kDescriptorsNotReady));
    (**descriptors)[path.get<std::string>()] = hash.get<std::string>();
  }
  return core::Json{{"file", std::move(reply)}};
}

// The route inventory must still be the one the service chose its routes from, the route must be one
// of those chosen, and its descriptor must still stand in the inventory.
std::expected<void, core::ApiError> check_breadcrumb_route(const SourceContext& context,
                                                           const std::vector<core::Json>& inventory,
                                                           const core::Json& route_id) {
  bool same = inventory.size() == context.route_inventory.size();
  for (std::size_t i = 0; same && i < inventory.size(); ++i) {
    same = core::equal(inventory[i], context.route_inventory[i]);
  }
  if (!same) return refuse_supply(std::string(kBreadcrumbFactsChanged));
  const core::Json* selected = nullptr;
  for (const core::Json& route : context.selected_routes) {
    if (core::equal(member_or_null(route, "route_id"), route_id)) {
      selected = &route;
      break;
    }
  }
  if (selected == nullptr) return refuse_supply(std::string(kBreadcrumbOutsideSnapshot));
  for (const core::Json& item : inventory) {
    if (core::equal(member_or_null(item, "hint"), *selected)) return {};
  }
  return refuse_supply(std::string(kBreadcrumbDescriptorChanged));
}

// {"breadcrumb": payload} from the project's memory, for a route the request's snapshot selected.
std::expected<core::Json, core::ApiError> breadcrumb_supply(const Broker& broker, const core::Json& read) {
  const SourceContext& context = broker.context;
  if (!context.memory_namespace) return refuse_supply(std::string(kBreadcrumbStoreNotReady));
  const runtime::ProjectSpace project = KOVRA_TRY(recorded_project_space(context));
  // The fresh scan proves the folder can still be read as the recorded Project Space; its catalogue
  // is not used here.
  if (auto scanned = runtime::scan_project_space(project); !scanned)
    return refuse_supply(std::move(scanned.error()));
  const auto& root = context.memory_namespace->store_root;
  auto inventory = runtime::memory::read_route_inventory(root, context.project_id, broker.cancel);
  if (!inventory) return refuse_supply(std::move(inventory.error()));
  KOVRA_TRY_VOID(check_breadcrumb_route(context, *inventory, member_or_null(read, "route_id")));
  auto payload = runtime::memory::read_breadcrumb(root, context.project_id, read, context.selected_routes,
                                                  broker.cancel);
  if (!payload) return refuse_supply(std::move(payload.error()));
  return core::Json{{"breadcrumb", std::move(*payload)}};
}

// One read: checked, answered from the snapshot or the memory store, and supplied.
std::expected<void, core::ApiError> serve_read(Broker& broker, const core::Json& read) {
  const core::Json read_id = member_or_null(read, "read_id");
  if (!non_empty_text(read_id)) return refuse_supply(std::string(kSourceContractIncomplete));
  if (!broker.seen_read_ids.insert(read_id.get<std::string>()).second) {
    return refuse_supply(std::string(kBrokerRepeatedRead));
  }
  const core::Json kind = member_or_null(read, "kind");
  core::Json supply;
  if (core::equal(kind, "breadcrumb")) {
    supply = KOVRA_TRY(breadcrumb_supply(broker, read));
  } else if (core::equal(kind, "current_file")) {
    supply = KOVRA_TRY(file_supply(broker, read));
  } else {
    return refuse_supply(std::string(kSourceReadKindUnsupported));
  }
  KOVRA_TRY_VOID(broker.same_session());
  if (broker.cancel.is_cancelled()) return std::unexpected(core::cancelled_error());
  supply["request_id"] = broker.request_id;
  supply["read_id"] = read_id;
  const core::Json answer =
      KOVRA_TRY(api::exchange_json(broker.client, kSourceSupplyRoute, supply, broker.keys, broker.cancel));
  if (!core::equal(member_or_null(answer, "authority"), kSourceBrokerAuthority) ||
      !core::equal(member_or_null(answer, "accepted"), true)) {
    return refuse_supply(std::string(kSupplyNotAccepted));
  }
  return {};
}

}  // namespace

std::expected<void, core::ApiError> run_source_broker(const SourceContext& context, Projects& projects,
                                                      const api::ApiClient& client,
                                                      const api::RequestKeys& keys,
                                                      const core::CancellationToken& cancel,
                                                      std::string_view request_id, const core::Json& body) {
  Broker broker{context, projects, client, keys, cancel, request_id, body, {}};
  for (;;) {
    KOVRA_TRY_VOID(broker.same_session());
    const core::Json reads = KOVRA_TRY(poll_reads(broker));
    for (const core::Json& read : reads) KOVRA_TRY_VOID(serve_read(broker, read));
    // An idle service is asked again after a short pause; a busy one at once.
    if (reads.empty() && core::sleep_for(cancel, kIdlePollPause)) {
      return std::unexpected(core::cancelled_error());
    }
  }
}

}  // namespace kovra::app
