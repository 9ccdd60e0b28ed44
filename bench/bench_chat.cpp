// How long `cancel_api_request` takes to stop a posted chat request that waits on the service: from
// the cancel command's start to the moment `api_post` has returned and left the request table.
//
//   cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DKOVRA_TESTS=OFF -DKOVRA_BENCH=ON
//   cmake --build build/bench --target bench_chat && build/bench/bench/bench_chat
#include <benchmark/benchmark.h>

#include <chrono>
#include <future>
#include <string>

#include "app/api/api.hpp"
#include "app/chat/admission/cancel.hpp"
#include "app/chat/posted/posted_request.hpp"
#include "app/states.hpp"
#include "core/ids.hpp"

// The fixture service is a test area, which release builds leave out; its one source is compiled in
// here so the benchmark runs in every configuration.
#include "tests/fixture_service/fixture_service.cpp"

namespace {

using namespace std::chrono_literals;
using kovra::core::Json;

void BM_CancelPostedRequest(benchmark::State& state) {
  kovra::fixture::FixtureService service;
  if (!service.start()) {
    state.SkipWithError("fixture service did not start");
    return;
  }
  kovra::fixture::Reply hanging;
  hanging.hang_before_head = true;
  service.reply("/v1/desktop/code-web/poll", hanging);
  auto api = *kovra::app::fixture_api_state(service.origin());
  (*kovra::app::lock_api(*api))->settings.profile = "chatgpt";
  kovra::app::AppStates states;
  states.api = api;
  auto link = kovra::platform::shell::make_recording_link([](std::string_view) {});
  const kovra::platform::shell::Channel channel(link, 1, 0);
  const kovra::app::PostedStates posted{api,           *states.projects, *states.sources,
                                        *states.plans, *states.drafts,   states.activity};
  for (auto _ : state) {
    const std::string id = kovra::core::new_uuid_v4();
    const std::size_t before = service.requests().size();
    auto running = std::async(std::launch::async, [&] {
      return kovra::app::api_post(posted, id, "/v1/desktop/code-web/poll", Json::object(), channel);
    });
    while (service.requests().size() == before) std::this_thread::sleep_for(1ms);
    std::this_thread::sleep_for(5ms);  // let the transfer settle into its wait for the head
    const auto fired = std::chrono::steady_clock::now();
    (void)kovra::app::cancel_api_request(*api, id);
    auto result = running.get();
    const auto returned = std::chrono::steady_clock::now();
    if (result || result.error().code != "CANCELLED") state.SkipWithError("not cancelled");
    state.SetIterationTime(std::chrono::duration<double>(returned - fired).count());
  }
}
BENCHMARK(BM_CancelPostedRequest)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(100);

}  // namespace

BENCHMARK_MAIN();
