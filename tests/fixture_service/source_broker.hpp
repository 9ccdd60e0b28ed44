// The source broker's two routes of the fixture service: "/v1/project/context/poll" answers each poll
// with the next scripted answer (an empty read list once they are used up, as an idle service
// does), and "/v1/project/context/supply" accepts every supply under the broker authority, or answers
// with another "accepted" value. Tests read what was supplied from the service's recorded requests
// and can act at a given poll (cancel the request, change the project) or leave one unanswered.
#pragma once
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/fixture_service/fixture_service.hpp"

namespace kovra::fixture {

inline constexpr std::string_view kSourcePollRoute = "/v1/project/context/poll";
inline constexpr std::string_view kSourceSupplyRoute = "/v1/project/context/supply";
inline constexpr std::string_view kSourceBrokerAuthority = "KOVRA_SOURCE_BROKER";

struct SourceBrokerScript {
  // Whole poll answers, in turn.
  std::vector<nlohmann::json> polls;
  // When set, answers poll n (from 1) in place of `polls` (a scenario that reads what a request named).
  std::function<nlohmann::json(std::size_t n)> answer_poll;
  // The "accepted" member of every supply answer.
  nlohmann::json accepted = true;
  // This poll (counted from 1) is never answered: the service keeps the connection silent.
  std::optional<std::size_t> hang_at_poll;
  // Runs before poll number n (from 1) is answered.
  std::function<void(std::size_t n)> on_poll;
  // Runs before supply number n (from 1) is answered, with the supply as sent.
  std::function<void(std::size_t n, const nlohmann::json& supply)> on_supply;
};

// {"authority": "KOVRA_SOURCE_BROKER", "reads": reads}
nlohmann::json poll_answer(std::vector<nlohmann::json> reads);
// A "current_file" read.
nlohmann::json file_read(std::string read_id, std::string path, std::string content_hash);

// Routes both broker paths of the service to the script.
void serve_source_broker(FixtureService& service, SourceBrokerScript script);

}  // namespace kovra::fixture
