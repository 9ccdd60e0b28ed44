// The native tools the desktop offers the service: one, the built-in web search "Kovra_web_search",
// whose fixed definition is sent with an intent analysis when the user enabled web use.
#pragma once
#include "core/json.hpp"

namespace kovra::runtime::web {

// A JSON array of the tool definitions, in ascending order of tool name.
core::Json native_tool_definitions();

}  // namespace kovra::runtime::web
