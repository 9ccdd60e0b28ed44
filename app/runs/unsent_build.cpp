#include "app/runs/unsent_build.hpp"

#include <algorithm>
#include <array>
#include <map>
#include <vector>

#include "app/runs/start_runtime.hpp"
#include "runtime/kinds/held_sources.hpp"
#include "runtime/kinds/standard_project.hpp"

namespace kovra::app {
namespace {

using core::Json;

constexpr std::array<std::string_view, 3> kStepNames = {"build", "test", "run"};

const Json* member(const Json& value, std::string_view name) {
  if (!value.is_object()) return nullptr;
  const auto found = value.find(name);
  return found == value.end() ? nullptr : &*found;
}

std::string_view text(const Json& value, std::string_view name) {
  const Json* found = member(value, name);
  return found != nullptr && found->is_string() ? std::string_view(found->get_ref<const std::string&>())
                                                : std::string_view();
}

bool is_true(const Json& value, std::string_view name) {
  const Json* found = member(value, name);
  return found != nullptr && found->is_boolean() && found->get<bool>();
}

}  // namespace

std::string unsent_sources_hash(const core::Json& standard_facts) {
  return run_snapshot_hash(runtime::with_described_sources({}, standard_facts), {});
}

std::optional<std::string> unsent_sources_hash_now(const runtime::ProjectSpace& project) {
  auto scan = runtime::scan_project_space(project);
  if (!scan) return std::nullopt;
  auto held = runtime::uncatalogued_sources(project, *scan);
  if (!held) return std::nullopt;
  auto hashed = runtime::held_source_hashes(project, *held);
  if (!hashed) return std::nullopt;
  return run_snapshot_hash(*hashed, {});
}

core::Json run_step_states(const core::Json& observation) {
  Json states = Json::object();
  if (is_true(observation, "install_dependencies")) return states;
  const Json* phases = member(observation, "phases");
  const bool listed = phases != nullptr && phases->is_array();
  if (listed) {
    // The step whose "<step>_running" came last, and whether its program started since ("running").
    std::string_view announced;
    bool program_started = false;
    for (const Json& phase : *phases) {
      if (!phase.is_string()) continue;
      const std::string_view name = phase.get_ref<const std::string&>();
      if (name == "running") program_started = true;
      for (std::string_view step : kStepNames) {
        if (!name.starts_with(step) || name.substr(step.size(), 1) != "_") continue;
        const std::string_view state = name.substr(step.size() + 1);
        if (state == "running") {
          announced = step;
          program_started = false;
        }
        // An error before the step's program started is a refusal of the step, not its result.
        if (state == "error" && (announced != step || !program_started)) continue;
        if (state == "success" || state == "error" || state == "stopped") states[std::string(step)] = state;
      }
    }
  }
  if (is_true(observation, "pipeline")) return states;
  const std::string_view action = text(observation, "action");
  if (action.empty()) return states;
  const Json* outcome = member(observation, "outcome");
  const std::string_view status = outcome != nullptr ? text(*outcome, "status") : std::string_view();
  const bool began =
      listed && std::ranges::any_of(*phases, [](const Json& phase) { return phase == "running"; });
  if (status == "CANCELLED" && !began) return states;
  // A run that ended with a message in place of a result (no "elapsedMs") before its program started.
  if (status == "FAILED" && !began && outcome != nullptr && member(*outcome, "elapsedMs") == nullptr)
    return states;
  const Json* exit_code = outcome != nullptr ? member(*outcome, "exitCode") : nullptr;
  if (status == "STOPPED" || status == "CANCELLED") {
    states[std::string(action)] = "stopped";
  } else if (status == "COMPLETED" && exit_code != nullptr && *exit_code == Json(0)) {
    states[std::string(action)] = "success";
  } else {
    states[std::string(action)] = "error";
  }
  return states;
}

void hold_to_unsent_sources(core::Json& decision, const core::Json& history, std::string_view unsent_now) {
  // For each step, whether the latest run that carried it out began and ended on these sources. A
  // record without the hashes (none of this desktop's runs lacks them) vouches for nothing.
  // Whether the latest Build that passed did: the program or classes on disk are that Build's.
  std::map<std::string, bool, std::less<>> on_these;
  bool built_on_these = false;
  // Where no run took such a source and none is held now, the catalogue the service was sent says
  // everything about the sources, and its word stands as it is.
  const std::string none = unsent_sources_hash(nullptr);
  bool any_unsent = unsent_now != none;
  if (history.is_array()) {
    for (const Json& record : history) {
      if (const Json* id = member(record, "run_id"); id == nullptr || !id->is_string()) continue;
      const std::string_view before = text(record, kBeforeUnsentSourcesHash);
      const std::string_view after = text(record, kAfterUnsentSourcesHash);
      any_unsent = any_unsent || before != none || after != none;
      const bool same = before == unsent_now && after == unsent_now;
      const Json states = run_step_states(record);
      for (const auto& [step, state] : states.items()) {
        on_these[step] = same;
        if (step == "build" && state == "success") built_on_these = same;
      }
    }
  }
  if (!any_unsent) return;
  const auto ran_on_these = [&](std::string_view step) {
    const auto found = on_these.find(step);
    return found != on_these.end() && found->second;
  };
  if (!decision.is_object()) return;
  if (auto steps = decision.find("steps"); steps != decision.end() && steps->is_object()) {
    for (std::string_view step : kStepNames) {
      auto state = steps->find(step);
      if (state != steps->end() && *state == "success" && !ran_on_these(step)) *state = "idle";
    }
  }
  if (auto built = decision.find("built"); built != decision.end() && *built == true && !built_on_these)
    *built = false;
}

}  // namespace kovra::app
