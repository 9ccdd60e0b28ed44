/*
 * Creates the states that the command families share, links project events to the runs, plans and
 * sources through callbacks, and fills the command table. The callbacks let the project commands
 * reach the other families without naming them. They borrow the states by reference and share no
 * ownership, so those states have to outlive them.
 */
#include "app/assembly.hpp"

#include "app/api/api.hpp"
#include "app/api/commands.hpp"
#include "app/app_info.hpp"
#include "app/attached_output/outputs.hpp"
#include "app/attached_output/save_as.hpp"
#include "app/chat/commands.hpp"
#include "app/chat/sources/sources.hpp"
#include "app/dispatcher.hpp"
#include "app/evidence/attach.hpp"
#include "app/evidence/drafts.hpp"
#include "app/health/proposal_health.hpp"
#include "app/imports/commands.hpp"
#include "app/plans/cache/plans.hpp"
#include "app/plans/commands.hpp"
#include "app/plans/source_check.hpp"
#include "app/projects/projects.hpp"
#include "app/runs/commands.hpp"
#include "app/runs/runtime.hpp"
#include "app/self_test/fixture_streams.hpp"
#include "app/self_test/smoke_report.hpp"
#include "app/shutdown.hpp"
#include "app/web/web_reference.hpp"

namespace kovra::app {

AppStates::AppStates()
    : projects(std::make_shared<Projects>()),
      sources(std::make_shared<Sources>()),
      plans(std::make_shared<Plans>()),
      drafts(std::make_shared<Drafts>()),
      outputs(std::make_shared<Outputs>()),
      runs(std::make_shared<Runs>()),
      streams(std::make_shared<Streams>()) {}

// Each callback captures only the states it uses. check_sources captures none, because the api and
// the project arrive as arguments.
ProjectFollowers project_followers(Plans& plans, Sources& sources, Runs& runs) {
  ProjectFollowers followers;
  followers.opened = [&runs](std::string_view project_id) { return reset_runtime_observations(runs, project_id); };
  followers.sources_scanned = [&runs](std::string_view project_id, std::string_view status,
                                      const ProjectManifestScan& scan) {
    return record_source_observation(runs, project_id, status, scan);
  };
  followers.check_sources = [](Api& api, const runtime::ProjectSpace& project) {
    return request_source_check(api, project, nullptr);
  };
  followers.sources_checked = [&runs](std::string_view project_id, std::string_view status,
                                      std::string_view hash) {
    return push_runtime_observation(runs, project_id, status, hash);
  };
  // A failure here comes back as a bare message. Plans go first and the first failure stops the
  // work, so when dropping the source authorities fails, the project's plans have already been
  // forgotten.
  followers.before_write = [&plans, &sources](std::string_view project_id) -> std::expected<void, std::string> {
    if (auto forgot = forget_project_plans(plans, project_id); !forgot) return std::unexpected(forgot.error().message);
    if (auto forgot = forget_project_source_authority(sources, project_id); !forgot) {
      return std::unexpected(forgot.error().message);
    }
    return {};
  };
  return followers;
}

void register_commands(Dispatcher& dispatcher) {
  register_entry_commands(dispatcher);
  register_api_commands(dispatcher);
  register_shutdown_commands(dispatcher);
  // The followers come from a factory that takes the states as an argument, so registration itself
  // needs no AppStates. The dereferences hand over plain references, not shares in the pointers.
  register_project_commands(dispatcher, [](AppStates& states) {
    return project_followers(*states.plans, *states.sources, *states.runs);
  });
  register_chat_commands(dispatcher);
  register_run_commands(dispatcher);
  register_evidence_commands(dispatcher);
  register_output_commands(dispatcher);
  register_plan_commands(dispatcher);
  register_health_commands(dispatcher);
  register_import_commands(dispatcher);
  register_fixture_stream_commands(dispatcher);
  register_smoke_report_commands(dispatcher);
  register_web_commands(dispatcher);
}

}  // namespace kovra::app
