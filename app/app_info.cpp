/*
 * Builds the start-up reply from the self-test settings and the product constants, then registers
 * it on the command table, where each call computes it afresh from the current states.
 */
#include "app/app_info.hpp"

#include "app/dispatcher.hpp"
#include "app/product.hpp"

namespace kovra::app {

core::OrderedJson app_info(const Smoke& smoke) {
  // An unset optional becomes an explicit null, so its key still appears in the reply.
  auto nullable = [](const auto& value) {
    return value ? core::OrderedJson(*value) : core::OrderedJson(nullptr);
  };
  core::OrderedJson info = core::OrderedJson::object();
  info["smokeCheck"] = smoke.report_path.has_value();
  // A fixture origin sets this only while runtime_smoke is off.
  info["apiSmoke"] = smoke.fixture_origin.has_value() && !smoke.runtime_smoke;
  info["healthSmoke"] = smoke.case_name == "health";
  info["runtimeSmoke"] = smoke.runtime_smoke;
  info["runtimeCase"] = nullable(smoke.case_name);
  info["soakSeconds"] = nullable(smoke.soak_seconds);
  info["name"] = kProductName;
  info["version"] = kProductVersion;
  info["host"] = kHostLabel;
  info["aiConnected"] = false;
  return info;
}

void register_entry_commands(Dispatcher& dispatcher) {
  dispatcher.add("app_info",
                 [](CommandCall& call) -> CommandResult { return app_info(call.states().smoke); });
}

}  // namespace kovra::app
