#include "app/assembly.hpp"

#include "app/api/commands.hpp"
#include "app/attached_output/save_as.hpp"
#include "app/chat/commands.hpp"
#include "app/dispatcher.hpp"
#include "app/entry.hpp"
#include "app/evidence/attach.hpp"
#include "app/health/proposal_health.hpp"
#include "app/imports/commands.hpp"
#include "app/plans/commands.hpp"
#include "app/projects/projects.hpp"
#include "app/runs/commands.hpp"
#include "app/self_test/fixture_streams.hpp"
#include "app/self_test/smoke_report.hpp"
#include "app/shutdown.hpp"
#include "app/web/web_reference.hpp"

namespace kovra::app {

void register_commands(Dispatcher& dispatcher) {
  register_entry_commands(dispatcher);
  register_api_commands(dispatcher);
  register_shutdown_commands(dispatcher);
  register_project_commands(dispatcher);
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
