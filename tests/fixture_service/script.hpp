// Replies described in JSON, so the standalone service can be driven without recompiling:
//
//   { "<route>": { "status": 200, "headers": {"x-request-id": "r-1"},
//                  "json": <value> | "body": "<text>", "content_type": "<type>",
//                  "framing": "length" | "chunked" | "close",
//                  "events": [ {"event": "started", "data": "{}"}, {"pause_ms": 50}, ... ],
//                  "steps":  [ {"bytes": "..."}, {"pause_ms": 50}, {"drop": true}, {"hang": true} ] } }
//
// "events" makes a server-sent-event answer; "steps" gives the raw body pieces. A route given an array
// of such replies answers its requests with them in turn, the last one repeated (a source broker's
// polls: first a list of reads, then empty lists).
#pragma once
#include <expected>
#include <string>
#include <string_view>

#include "tests/fixture_service/fixture_service.hpp"

namespace kovra::fixture {

std::expected<void, std::string> load_script(FixtureService& service, std::string_view json_text);

// What the service answers when started without a script: one JSON route and one streamed chat
// answer, enough to see the client work end to end.
std::string_view default_script();

}  // namespace kovra::fixture
