// The observation form of runtime facts: the facts without the members that the service's run
// decision names as ones a run is expected to change, so that comparing two forms tells whether
// anything else changed.
#pragma once
#include "core/json.hpp"

namespace kovra::runtime::runs {

// Removes from `facts` the members that the decision's "mutable_observation_paths" names
// ("a.b.c" removes member "c" of the object at the JSON Pointer /a/b; "c" alone names the member of
// the object with the empty name, never the top level). Entries that are not texts are skipped.
core::Json strip_mutable_observation_paths(const core::Json& decision, core::Json facts);

}  // namespace kovra::runtime::runs
