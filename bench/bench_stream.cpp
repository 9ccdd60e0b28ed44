// A streamed answer of 10 MB through `api_stream` into the page's channel, from the loopback fixture
// service: answer events per second over the whole turn, and the delay of each event from the moment
// the service starts writing it to the moment its text is on the page's channel (p50 and p99).
//
//   cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DKOVRA_TESTS=OFF -DKOVRA_BENCH=ON
//   cmake --build build/bench --target bench_stream && build/bench/bench/bench_stream
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "app/api/api.hpp"
#include "app/chat/stream/streamed_request.hpp"
#include "app/states.hpp"
#include "core/ids.hpp"

// The fixture service is a test area, which release builds leave out; its one source is compiled in
// here so the benchmark runs in every configuration.
#include "tests/fixture_service/fixture_service.cpp"

namespace {

using Clock = std::chrono::steady_clock;
using kovra::core::Json;

constexpr std::size_t kEvents = 10'000;
constexpr std::size_t kEventBytes = 1'000;  // 10 MB of answer text in all

// Event i's text: "#i#" and plain lines up to 1,000 bytes.
std::string event_text(std::size_t i) {
  std::string text = "#" + std::to_string(i) + "#";
  while (text.size() + 10 <= kEventBytes) text += "abcd efgh\n";
  text.append(kEventBytes - text.size(), '.');
  return text;
}

// Every "#n#" marker in a channel entry: the events whose text the entry carries.
void markers_in(std::string_view entry, const std::function<void(std::size_t)>& found) {
  for (std::size_t at = entry.find('#'); at != std::string_view::npos; at = entry.find('#', at + 1)) {
    std::size_t end = at + 1;
    std::size_t value = 0;
    while (end < entry.size() && entry[end] >= '0' && entry[end] <= '9')
      value = value * 10 + (entry[end++] - '0');
    if (end > at + 1 && end < entry.size() && entry[end] == '#') {
      found(value);
      at = end;
    }
  }
}

double percentile(std::vector<double> values, double p) {
  std::sort(values.begin(), values.end());
  return values[std::min(values.size() - 1,
                         static_cast<std::size_t>(p * static_cast<double>(values.size())))];
}

void BM_StreamTenMegabytes(benchmark::State& state) {
  kovra::fixture::FixtureService service;
  if (!service.start()) {
    state.SkipWithError("fixture service did not start");
    return;
  }
  std::vector<Clock::time_point> written(kEvents);
  std::vector<Clock::time_point> on_channel(kEvents);
  std::vector<char> seen(kEvents, 0);
  std::mutex mutex;
  service.route("/v1/intent/answer-question/stream", [&](const kovra::fixture::RecordedRequest&) {
    std::vector<kovra::fixture::Step> steps{
        kovra::fixture::Step::data(kovra::fixture::sse_event("started", "{}"))};
    for (std::size_t i = 0; i < kEvents; ++i) {
      const std::string text = event_text(i);
      steps.push_back(kovra::fixture::Step::reached([&written, &mutex, i] {
        std::lock_guard lock(mutex);
        written[i] = Clock::now();
      }));
      steps.push_back(kovra::fixture::Step::data(kovra::fixture::sse_delta(text)));
    }
    steps.push_back(kovra::fixture::Step::data(
        kovra::fixture::sse_result(200, Json{{"answer", "done"}, {"server_error", nullptr}}.dump())));
    return kovra::fixture::Reply::sse(std::move(steps));
  });

  auto api = *kovra::app::fixture_api_state(service.origin());
  (*kovra::app::lock_api(*api))->settings.profile = "chatgpt";
  kovra::app::AppStates states;
  states.api = api;
  auto link = kovra::platform::shell::make_recording_link([&](std::string_view entry) {
    const Clock::time_point now = Clock::now();
    std::lock_guard lock(mutex);
    markers_in(entry, [&](std::size_t i) {
      if (i < kEvents && !seen[i]) {
        seen[i] = 1;
        on_channel[i] = now;
      }
    });
  });
  const kovra::platform::shell::Channel channel(
      link, 1, kovra::platform::shell::make_invocation(link, 1, "api_stream", Json::object()).generation);
  const kovra::app::StreamStates streamed{api,         *states.projects, *states.sources, *states.plans,
                                          states.runs, states.activity,  states.outputs};
  const Json body = {{"question", "q"}, {"pending_intent", {{"intent_class", "QUESTION"}}}};
  std::vector<double> delays_us;
  double events = 0;
  double seconds = 0;
  for (auto _ : state) {
    std::fill(seen.begin(), seen.end(), 0);
    const Clock::time_point start = Clock::now();
    auto reply = kovra::app::api_stream(streamed, kovra::core::new_uuid_v4(),
                                        "/v1/intent/answer-question/stream", body, channel);
    const Clock::time_point end = Clock::now();
    if (!reply) {
      state.SkipWithError(reply.error().message.c_str());
      return;
    }
    std::lock_guard lock(mutex);
    for (std::size_t i = 0; i < kEvents; ++i) {
      if (!seen[i]) {
        state.SkipWithError("an event never reached the channel");
        return;
      }
      delays_us.push_back(std::chrono::duration<double, std::micro>(on_channel[i] - written[i]).count());
    }
    events += kEvents;
    seconds += std::chrono::duration<double>(end - start).count();
    state.SetIterationTime(std::chrono::duration<double>(end - start).count());
  }
  state.counters["events_per_s"] = events / seconds;
  state.counters["MB_per_s"] = events * kEventBytes / seconds / 1e6;
  state.counters["p50_delay_us"] = percentile(delays_us, 0.50);
  state.counters["p99_delay_us"] = percentile(delays_us, 0.99);
}
BENCHMARK(BM_StreamTenMegabytes)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
