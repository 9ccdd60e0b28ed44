// A whole chat turn as the fixture service plays it, for a user without a Kovra service and for the
// end-to-end test: the intent analysis confirms a change of the project, the streamed answer reads
// one project file through the source broker and arrives in pieces, its result carries a proposal,
// the workflow approves Apply, and the modify plan changes the file it read by one added line. Every
// record is bound to the request it answers, so the desktop's checks pass as they would against the
// service.
#pragma once
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/fixture_service/apply_plan.hpp"
#include "tests/fixture_service/fixture_service.hpp"

namespace kovra::fixture {

// The line the plan adds to the end of the file it changes, in the comment form of the file's
// language ("# ", "// " or "<!-- ... -->"; a plain line for text files).
std::string full_turn_added_line(std::string_view path);

// One LOG_ONLY retention record per planned file of a modify plan (before and after hashes from the
// request's originals and the planned content): the change is remembered as a line of the change log.
nlohmann::json log_only_retention(const nlohmann::json& sent, const std::vector<PlannedFile>& files);

// How the turn's streamed answer is played.
struct FullTurnAnswer {
  // Plain lines added to the answer in chunks of 1,000 bytes, all sent as fast as the socket
  // takes them (a long answer at full speed); none by default, and the answer arrives in its five
  // paced deltas.
  std::size_t extra_bytes = 0;
};

// Routes every path of the turn on the service.
void serve_full_turn(FixtureService& service, FullTurnAnswer answer = {});

}  // namespace kovra::fixture
