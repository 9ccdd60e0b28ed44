/*
 * Installs the poll and supply handlers of a scripted broker on the service and builds the JSON
 * they answer with. Both handlers share one state, kept alive by the pointer each captures. The
 * mutex guards the two counters; the script is filled in before the routes exist, and its
 * callbacks run outside the lock, so a slow one doesn't block the other route's count.
 */
#include "tests/fixture_service/source_broker.hpp"

#include <memory>
#include <mutex>
#include <utility>

namespace kovra::fixture {
namespace {

using nlohmann::json;

struct BrokerState {
  SourceBrokerScript script;
  std::mutex mutex;
  std::size_t polls = 0;
  std::size_t supplies = 0;
};

}  // namespace

json poll_answer(std::vector<json> reads) {
  return {{"authority", kSourceBrokerAuthority}, {"reads", json(std::move(reads))}};
}

json file_read(std::string read_id, std::string path, std::string content_hash) {
  return {{"read_id", std::move(read_id)},
          {"kind", "current_file"},
          {"path", std::move(path)},
          {"content_hash", std::move(content_hash)}};
}

void serve_source_broker(FixtureService& service, SourceBrokerScript script) {
  auto state = std::make_shared<BrokerState>();
  state->script = std::move(script);
  service.route(std::string(kSourcePollRoute), [state](const RecordedRequest&) {
    std::size_t n = 0;
    json answer = poll_answer({});
    {
      std::lock_guard lock(state->mutex);
      n = ++state->polls;
      // Poll 1 takes polls[0]; with two scripted answers, poll 3 keeps the empty read list set
      // above.
      if (n <= state->script.polls.size()) answer = state->script.polls[n - 1];
    }
    if (state->script.answer_poll) answer = state->script.answer_poll(n);
    if (state->script.on_poll) state->script.on_poll(n);
    // Tested after both callbacks, so they run for the silent poll too.
    if (state->script.hang_at_poll == n) {
      Reply silent;
      silent.hang_before_head = true;
      return silent;
    }
    return Reply::json(200, answer.dump());
  });
  service.route(std::string(kSourceSupplyRoute), [state](const RecordedRequest& request) {
    std::size_t n = 0;
    {
      std::lock_guard lock(state->mutex);
      n = ++state->supplies;
    }
    // A malformed body reaches the callback as a discarded JSON value instead of throwing here.
    if (state->script.on_supply) state->script.on_supply(n, json::parse(request.body, nullptr, false));
    const json answer = {{"authority", kSourceBrokerAuthority}, {"accepted", state->script.accepted}};
    return Reply::json(200, answer.dump());
  });
}

}  // namespace kovra::fixture
