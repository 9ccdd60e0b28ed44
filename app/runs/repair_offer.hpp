// The service's offer to repair a failed step, held to what a repair can mend. A repair is written
// from the files the service was sent, so when the failed run's output places its error in a source
// the service was never sent (runtime/runs/failure_reading.hpp), the repair cannot see the failing
// file: it would change another file, the step would fail the same way and the offer would come
// back. Nor can a change of the code mend an import that fails because the package lies under
// `src/`, which the standard Python steps do not put on the module path. In both cases the desktop
// withdraws the offer itself, whatever the service answered, and the decision's message says why:
// the file and why it was not sent, or the layout, and what to do instead. An offer for a failure
// that lies in sent files stays as the service gave it.
#pragma once
#include <optional>
#include <string>

#include "core/json.hpp"

namespace kovra::app {

// The panel's line for the latest run in `history` that carried out a step, when that step failed
// and its output's reading (the run's observation members) shows a repair cannot mend it; nothing
// otherwise.
std::optional<std::string> unrepairable_failure(const core::Json& history);

// The decision with its repair offer withdrawn ("fix_error" {"available": false}, "repair_required"
// false, the message of unrepairable_failure) when it offers one for such a failure; unchanged
// otherwise.
void hold_repair_offer(core::Json& decision, const core::Json& history);

}  // namespace kovra::app
