// Where the application is put together: the one module that knows every family, builds their
// managed states (the AppStates constructor is defined here) and registers their commands on the
// command table. Everything below it (the table, the states handle, the families) stays unaware of
// the others; only the entry and tests of whole command flows include this.
#pragma once
#include "app/project_followers.hpp"

namespace kovra::app {

class Dispatcher;
class Runs;
class Plans;
class Sources;

// What the project commands tell the other families: an open restarts the project's runtime session,
// asks the plans' source check of the saved sources and records its outcome as the project's
// observation, and a write first drops the project's prepared plans and source authorities.
ProjectFollowers project_followers(Plans& plans, Sources& sources, Runs& runs);

// Registers every command whose body exists, family by family, always in the same order.
void register_commands(Dispatcher& dispatcher);

}  // namespace kovra::app
