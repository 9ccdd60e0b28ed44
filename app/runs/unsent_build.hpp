// What Build, Test and Run took that the service was never sent, and what that means for "built".
//
// The catalogue holds only what may be sent to the service (at most 1.5 MB, UTF-8 text), yet a
// generated table or a source with a Latin-1 comment is compiled like any other source, and the run
// snapshot hashes speak only of the catalogue. So each run's observation also carries the hash of
// those sources (the standard facts describe them with "sent": false) before and after the run, and
// the desktop holds the service's word on what is built to them by itself: a step whose last run
// took other such sources than the ones on disk now is not shown as passed, and the files are not
// called built, whether or not the service reads these members.
#pragma once
#include <optional>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "runtime/scan/project_scan.hpp"

namespace kovra::app {

inline constexpr std::string_view kBeforeUnsentSourcesHash = "before_unsent_sources_hash";
inline constexpr std::string_view kAfterUnsentSourcesHash = "after_unsent_sources_hash";

// The run snapshot hash (start_runtime.hpp, no path left out) of the sources the standard facts
// describe as not sent, in the facts' order (byte order of their paths); that of no source for facts
// that describe none (null facts among them).
std::string unsent_sources_hash(const core::Json& standard_facts);

// The same for the project as it is now, from a fresh scan, every such source read by content (a
// source unchanged since its last reading is recalled, runtime/kinds/held_sources.hpp); nothing when
// the scan or a source cannot be read.
std::optional<std::string> unsent_sources_hash_now(const runtime::ProjectSpace& project);

// The steps one run observation carried out and how each ended: {"build"|"test"|"run": "success",
// "error" or "stopped"}. A pipeline's from its phases ("build_success", ...); a single step's from
// its outcome (COMPLETED with exit code 0 is a success, STOPPED or CANCELLED once the step began is
// stopped, anything else an error); a run cancelled before its step began carried out none, and a
// dependency installation, which runs as a Build, is no step at all. A step the desktop refused
// before its program started (a pipeline's "<step>_error" with no "running" since its
// "<step>_running", or none at all; a single step that ended with a message and no "running") was
// not carried out either: its refusal says nothing of whether its code passes.
core::Json run_step_states(const core::Json& observation);

// The service's runtime decision held to the unsent sources whose hash is `unsent_now`, given the
// observation `history` it was asked with: a step whose latest run in the history did not both begin
// and end on those sources reads "idle" where the decision says "success", and "built" becomes false
// unless the latest run whose Build passed began and ended on them (what Build left on disk is that
// run's). Other members are left as the service gave them, and so is the whole decision where no
// such source is held now and no run in the history names any (the catalogue then tells it all).
void hold_to_unsent_sources(core::Json& decision, const core::Json& history, std::string_view unsent_now);

}  // namespace kovra::app
