// Server client figures: event-stream framing throughput beside its floor (a memchr line split of the
// same chunks), end-to-end relay of a streamed answer from the loopback fixture service beside its
// floor (the same body read and dropped), and how long the cancel of an idle open stream takes to
// return.
//
//   cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DKOVRA_TESTS=OFF -DKOVRA_BENCH=ON
//   cmake --build build/bench --target bench_api && build/bench/bench/bench_api
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "api/lib.hpp"

// The fixture service is a test area, which release builds leave out; its one source is compiled in
// here so the benchmark runs in every configuration.
#include "tests/fixture_service/fixture_service.cpp"

namespace {

using namespace std::chrono_literals;
using kovra::api::LineSplitter;
using kovra::core::Json;
using kovra::fixture::Reply;
using kovra::fixture::Step;

constexpr std::size_t kFramingBytes = 16'000'000;

// Small "answer_delta" events, Thai and ASCII text, until the stream holds `bytes` bytes.
std::string small_events(std::size_t bytes, std::size_t* events) {
  std::mt19937 rng(42);
  const std::vector<std::string> words = {"สวัสดี", "Kovra", "ฟังก์ชัน", "return", " ", "ข้อมูล", "42", "\\n"};
  std::string out;
  out.reserve(bytes + 256);
  std::size_t n = 0;
  for (;;) {
    std::string text;
    const int count = std::uniform_int_distribution<int>(1, 6)(rng);
    for (int i = 0; i < count; ++i) text += words[rng() % words.size()];
    std::string event = "event: answer_delta\ndata: {\"text\":\"" + text + "\"}\n\n";
    if (out.size() + event.size() > bytes) break;
    out += event;
    ++n;
  }
  out.append(bytes - out.size(), '\n');  // blank lines fill up to the exact size
  if (events) *events = n;
  return out;
}

// The framing stream cut into the same random chunks (1 to 16,384 bytes) for the splitter and for
// its floor.
struct FramingInput {
  std::size_t expected = 0;
  std::string stream;
  std::vector<std::string_view> chunks;
  FramingInput() {
    stream = small_events(kFramingBytes, &expected);
    std::mt19937 rng(7);
    for (std::size_t at = 0; at < stream.size();) {
      const std::size_t n = std::min<std::size_t>(std::uniform_int_distribution<std::size_t>(1, 16'384)(rng),
                                                  stream.size() - at);
      chunks.emplace_back(stream.data() + at, n);
      at += n;
    }
  }
};

const FramingInput& framing_input() {
  static const FramingInput input;
  return input;
}

// The floor of the framing figure: the same chunks split into lines with memchr and nothing else.
void BM_MemchrLineSplit(benchmark::State& state) {
  const FramingInput& input = framing_input();
  std::size_t lines = 0;
  for (auto _ : state) {
    lines = 0;
    for (auto chunk : input.chunks) {
      const char* p = chunk.data();
      const char* const end = p + chunk.size();
      while (const void* lf = std::memchr(p, '\n', static_cast<std::size_t>(end - p))) {
        ++lines;
        p = static_cast<const char*>(lf) + 1;
      }
    }
    benchmark::DoNotOptimize(lines);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * input.stream.size()));
  state.counters["lines"] = static_cast<double>(lines);
}
BENCHMARK(BM_MemchrLineSplit)->Unit(benchmark::kMillisecond);

void BM_SseFraming(benchmark::State& state) {
  const FramingInput& input = framing_input();
  const std::size_t expected = input.expected;
  const std::string& stream = input.stream;
  const std::vector<std::string_view>& chunks = input.chunks;
  std::size_t events = 0;
  for (auto _ : state) {
    LineSplitter splitter;
    events = 0;
    for (auto chunk : chunks) {
      auto got = splitter.push_in_place(chunk);  // as the stream reader reads
      if (!got) {
        state.SkipWithError("framing failed");
        break;
      }
      events += got->size();
    }
    benchmark::DoNotOptimize(events);
  }
  if (events != expected) state.SkipWithError("lost events");
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * stream.size()));
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * events));
  state.counters["chunks"] = static_cast<double>(chunks.size());
}
BENCHMARK(BM_SseFraming)->Unit(benchmark::kMillisecond);

struct Relay {
  kovra::fixture::FixtureService service;
  kovra::api::ApiClient client;
  Relay() {
    if (!service.start()) std::abort();
    client = *kovra::api::ApiClient::create(service.origin());
  }
};

// A streamed answer of about 8 MB of small events, sent by the fixture in 64 KiB writes.
std::size_t serve_relay_stream(Relay& relay, std::size_t* events_in_stream) {
  const std::string events = small_events(8'000'000, events_in_stream);
  std::vector<Step> steps;
  for (std::size_t at = 0; at < events.size(); at += 65'536)
    steps.push_back(Step::data(events.substr(at, 65'536)));
  steps.push_back(Step::data(kovra::fixture::sse_result(200, "{}")));
  relay.service.reply("/v1/chat/completions/stream", Reply::sse(std::move(steps)));
  return events.size();
}

// The relay's floor: the same stream from the same service through the same client, its body read
// chunk by chunk and dropped (no framing, parsing, redaction or events).
void BM_StreamRelayFloor(benchmark::State& state) {
  Relay relay;
  std::size_t events_in_stream = 0;
  const std::size_t stream_bytes = serve_relay_stream(relay, &events_in_stream);
  const Json body = {{"client_request_id", "bench"}};
  kovra::api::RequestKeys keys{kovra::core::SecretString(std::string_view("bench-key-000")), {}};
  for (auto _ : state) {
    kovra::core::CancellationToken cancel;
    auto response =
        kovra::api::post_request(relay.client, "/v1/chat/completions/stream", body, keys, cancel, true);
    if (!response) {
      state.SkipWithError(response.error().message.c_str());
      break;
    }
    std::size_t received = 0;
    for (;;) {
      kovra::api::BodyRead read = response->next_chunk(cancel);
      if (read.kind != kovra::api::BodyRead::Kind::Chunk) break;
      received += read.bytes.size();
    }
    benchmark::DoNotOptimize(received);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * stream_bytes));
}
BENCHMARK(BM_StreamRelayFloor)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_StreamRelay(benchmark::State& state) {
  Relay relay;
  std::size_t events_in_stream = 0;
  const std::size_t stream_bytes = serve_relay_stream(relay, &events_in_stream);
  const Json body = {{"client_request_id", "bench"}};
  kovra::api::RequestKeys keys{kovra::core::SecretString(std::string_view("bench-key-000")), {}};
  std::size_t deltas = 0, text_bytes = 0;
  for (auto _ : state) {
    kovra::core::CancellationToken cancel;
    auto result = kovra::api::exchange_stream(
        relay.client, "/v1/chat/completions/stream", body, keys, cancel,
        [&](kovra::api::StreamEvent e) -> std::expected<void, kovra::core::ApiError> {
          if (auto* d = std::get_if<kovra::api::TextDelta>(&e)) {
            ++deltas;
            text_bytes += d->text.size();
          }
          return {};
        });
    if (!result) state.SkipWithError(result.error().message.c_str());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * stream_bytes));
  state.SetItemsProcessed(static_cast<std::int64_t>(deltas));
  state.counters["events_per_stream"] = static_cast<double>(events_in_stream);
}
BENCHMARK(BM_StreamRelay)->Unit(benchmark::kMillisecond)->UseRealTime();

// From the cancel to the reader's return, on an acknowledged stream that sends nothing.
void BM_CancelIdleStream(benchmark::State& state) {
  Relay relay;
  const Json body = {{"client_request_id", "c-1"}, {"project_id", "p"}, {"session_id", "s"}};
  const Json ack = {{"schema_version", 1},        {"authority", "KOVRA_CODE_STREAM"},
                    {"mode", "NO_TOTAL_TIMEOUT"}, {"reason", "CODE_GENERATION_STARTED"},
                    {"client_request_id", "c-1"}, {"project_id", "p"},
                    {"session_id", "s"},          {"request_id", "r-1"}};
  relay.service.reply(
      "/v1/chat/completions/stream",
      Reply::sse({Step::data(kovra::fixture::sse_event("code_policy", ack.dump())), Step::hang()}));
  kovra::api::RequestKeys keys{kovra::core::SecretString(std::string_view("bench-key-000")), {}};
  for (auto _ : state) {
    kovra::core::CancellationToken cancel;
    std::chrono::steady_clock::time_point fired;
    std::thread canceller;
    auto result = kovra::api::exchange_stream(
        relay.client, "/v1/chat/completions/stream", body, keys, cancel,
        [&](kovra::api::StreamEvent e) -> std::expected<void, kovra::core::ApiError> {
          if (std::holds_alternative<kovra::api::CodePolicyAccepted>(e)) {
            canceller = std::thread([&] {
              std::this_thread::sleep_for(5ms);  // let the reader settle into its idle wait
              fired = std::chrono::steady_clock::now();
              cancel.cancel();
            });
          }
          return {};
        });
    const auto returned = std::chrono::steady_clock::now();
    canceller.join();
    if (result || result.error().code != "CANCELLED") state.SkipWithError("not cancelled");
    state.SetIterationTime(std::chrono::duration<double>(returned - fired).count());
  }
}
BENCHMARK(BM_CancelIdleStream)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(200);

}  // namespace

BENCHMARK_MAIN();
