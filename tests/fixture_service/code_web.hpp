// The fixture service's code-web rounds: a chat stream that asks for the user's code-web consent right
// after "started" and holds its code back until the rounds are over (the application polls again
// after the script's last answer, or reports a failure); the poll route that answers, in
// the script's order, with consent requests and web-search tool calls bound to the streamed request;
// the completion route that confirms decisions, answers a reported search with a web evidence command
// and a reported failure with STOP; and the search provider's route with five results.
#pragma once
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/fixture_service/fixture_service.hpp"

namespace kovra::fixture {

inline constexpr std::string_view kCodeWebPollRoute = "/v1/desktop/code-web/poll";
inline constexpr std::string_view kCodeWebCompleteRoute = "/v1/desktop/code-web/complete";
inline constexpr std::string_view kWebSearchProviderRoute = "/api/paas/v4/web_search";

struct CodeWebScript {
  enum class Poll { kConsent, kToolCall };
  std::vector<Poll> polls;  // answered in order; later polls are held open
  std::string provider;     // what the consent request and the permission claim
  std::string model;
  std::string query = "react 19 useEffect cleanup";
  std::string permission_id = "perm-1";  // every tool call's permission (and tool-call) id
  std::vector<std::string> deltas = {"โค้ด", "พร้อม"};
};

// The service's INVOKE_NATIVE_TOOL command with its permission, bound to the request body that asked
// for it (its project, execution binding and raw intent hash).
nlohmann::json web_search_command(const nlohmann::json& request_body, const CodeWebScript& script);

// The web evidence command for reported data: every fragment of the data is selected.
nlohmann::json web_evidence_command(const nlohmann::json& data, const nlohmann::json& project_id,
                                    const std::string& evidence_id);

// The provider's answer: five results on public https pages.
Reply web_search_results();

class CodeWebRounds {
 public:
  explicit CodeWebRounds(CodeWebScript script);
  // The chat stream, the poll and completion routes and the provider's search route.
  void install(FixtureService& service);

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace kovra::fixture
