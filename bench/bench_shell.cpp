// Channel delivery of the window shell: a task sends messages on one ordered channel to a real
// page; the page measures each message's delay from its send time to its channel's handler.
//
// Bursts: 1,000 show the delay, 10,000 the rate, from the first send to the last delivery (goal:
// p99 within twice the floor's). The floor, measured in the same run: the page takes the same burst
// as one array that is already in the page, parsed with JSON.parse and handed to the same transport
// function, without the trip from the native side. That is the least the page itself spends on the
// messages; the ratios say what the road from the sending task to the page adds.
//
// A paced stream: one message every 10 ms, as a service answer or a run's output idles between its
// messages; each message should reach the page at once (goal: p99 delay 20 ms or less with a load of
// twice the cores). Measured three ways in the same run: on the machine as it is; beside busy
// processes, twice as many as there are cores, in a session of their own, as other programs load a
// desktop; and beside the same processes in the benchmark's own session, where they share the
// window's scheduling group (with the kernel's session groups, the window then gets only its share
// of that group, whatever it asks for). The floor, in the same rounds: how late the sending thread
// itself wakes for each message. A message crosses three more wake-ups (the window's main loop, the
// web process's message thread and its main thread), so on a loaded machine the stream's tail is
// that of the machine's wake-ups, not of the road's work.
//
// Needs a display: tests/wrappers/with-display.sh build/release/bench/bench_shell
#include <glib.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "bench/window_bench.hpp"
#include "core/tasks.hpp"
#include "platform/shell/shell.hpp"
#include "platform/shell/web_engine_tuning.hpp"
#include "tests/shell/test_page.hpp"

namespace {

using kovra::core::Json;

const std::string kPage = R"(<!doctype html><html><head><meta charset="UTF-8"><title>bench</title>
<script src="/bench.js"></script></head><body></body></html>)";

// Each burst size runs its rounds through the bridge and as the floor, alternately; the first
// round of each kind is a warm-up and is not counted.
const std::string kScript = R"JS(
(async () => {
  const ipc = window.__KOVRA_IPC__;
  const now = () => performance.timeOrigin + performance.now();
  const summary = (delays, firstAt, lastAt) => {
    delays.sort((a, b) => a - b);
    const pick = (q) => delays[Math.min(delays.length - 1, Math.floor(q * delays.length))];
    return { count: delays.length, spanMs: lastAt - firstAt, p50: pick(0.5), p99: pick(0.99),
             max: delays[delays.length - 1] };
  };
  const receiver = (delays, state, sentAt) => ipc.callback((raw) => {
    if (raw.end) { state.ended(); return; }
    state.lastAt = now();
    delays.push(state.lastAt - sentAt(raw.message));
  });
  const bridge = async (count) => {
    const delays = [];
    const state = { lastAt: 0 };
    const done = new Promise((resolve) => (state.ended = resolve));
    const channel = receiver(delays, state, (m) => m.t);
    const firstSend = await ipc.invoke("burst", { count, onEvent: { __kovraChannel: channel } });
    await done;
    return summary(delays, firstSend, state.lastAt);
  };
  const floor = async (count) => {
    const delays = [];
    const state = { lastAt: 0 };
    const done = new Promise((resolve) => (state.ended = resolve));
    let start = 0;
    const channel = receiver(delays, state, () => start);
    const entries = [];
    for (let i = 0; i < count; i++) {
      entries.push(JSON.stringify([1, channel, { index: i, message: { i, t: Date.now() + 0.123 } }]));
    }
    entries.push(JSON.stringify([1, channel, { index: count, end: true }]));
    const text = "[" + entries.join(",") + "]";
    start = now();
    ipc._b(JSON.parse(text));
    await done;
    return summary(delays, start, state.lastAt);
  };
  const paced = async (count, intervalMs) => {
    const delays = [];
    const state = { lastAt: 0 };
    const done = new Promise((resolve) => (state.ended = resolve));
    const channel = receiver(delays, state, (m) => m.t);
    const sent = await ipc.invoke("paced", { count, intervalMs, onEvent: { __kovraChannel: channel } });
    await done;
    return { ...summary([...delays], sent.first, state.lastAt), delays, late: sent.late };
  };
  for (const load of ["none", "apart", "shared"]) {
    await ipc.invoke("load", { load });
    for (let round = 0; round < 8; round++) {
      const r = await paced(300, 10);
      await ipc.invoke("round", { kind: "paced-" + load, round, ...r });
    }
  }
  await ipc.invoke("load", { load: "none" });
  for (const [count, rounds] of [[1000, 21], [10000, 6]]) {
    for (let round = 0; round < rounds; round++) {
      for (const [kind, run] of [["bridge", bridge], ["floor", floor]]) {
        const r = await run(count);
        await ipc.invoke("round", { kind, round, ...r });
        await new Promise((resolve) => setTimeout(resolve, 20));
      }
    }
  }
  await ipc.invoke("finished", {});
})();
)JS";

double wall_ms() {
  return std::chrono::duration<double, std::milli>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

struct Figures {
  std::vector<double> rates, p50s, p99s, maxes;
  std::vector<double> delays, late;  // of every message of the counted paced rounds
};

// Busy processes beside the benchmark, each spinning until stopped (or until the benchmark ends:
// the kernel stops them with it); in a session of their own, or in the benchmark's.
class Burner {
 public:
  ~Burner() { stop(); }
  void start(unsigned count, bool own_session) {
    for (unsigned i = 0; i < count; ++i) {
      const pid_t pid = ::fork();
      if (pid == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (own_session) ::setsid();
        volatile unsigned long sink = 0;
        for (unsigned long n = 0;; ++n) sink = n;
      }
      if (pid > 0) pids_.push_back(pid);
    }
  }
  void stop() {
    for (pid_t pid : pids_) ::kill(pid, SIGKILL);
    for (pid_t pid : pids_) ::waitpid(pid, nullptr, 0);
    pids_.clear();
  }

 private:
  std::vector<pid_t> pids_;
};

// The paced stream's three loads: their names in the page's rounds and in the summary.
const std::pair<std::string, std::string> kLoads[] = {
    {"none", "the machine as it is"},
    {"apart", "busy processes in a session of their own"},
    {"shared", "busy processes in the window's own session"},
};

// The value below which the fraction q of the values lie.
double quantile(std::vector<double> values, double q) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[std::min(values.size() - 1,
                         static_cast<std::size_t>(q * static_cast<double>(values.size())))];
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

}  // namespace

int main() {
  // The page's engine runs with the application's settings.
  kovra::platform::shell::tune_web_engine();
  kovra::tests::TestSite site;
  site.add("/index.html", "text/html", kPage);
  site.add("/bench.js", "text/javascript", kScript);
  kovra::platform::shell::ShellConfig config;
  config.identifier = "com.kovra.desktop.bench";
  config.window = {"main", "Kovra Desktop bench", 1360, 900, 850, 600, 0x101417};
  config.assets = site.table();
  config.content_security_policy =
      "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:; "
      "connect-src ipc: kovra://ipc; font-src 'self'; worker-src 'self' blob:";
  auto shell = kovra::platform::shell::Shell::create(config);
  if (!shell) {
    std::fprintf(stderr, "bench_shell: %s (run it with a display)\n", shell.error().c_str());
    return 1;
  }
  kovra::core::TaskPool pool;
  Burner burner;
  const unsigned busy = 2 * std::max(1u, std::thread::hardware_concurrency());
  std::map<std::pair<int, std::string>, Figures> figures;  // by burst size and kind
  bool finished = false;
  kovra::platform::shell::ShellHandlers handlers;
  handlers.invoke = [&](kovra::platform::shell::Invocation& call) -> bool {
    if (call.command == "burst") {
      auto channel = call.channel(call.args["onEvent"]);
      auto reply = std::make_shared<kovra::platform::shell::Reply>(std::move(call.reply));
      const int count = call.args["count"].get<int>();
      pool.post([reply, channel = *channel, count] {
        double first = wall_ms();
        for (int i = 0; i < count; ++i) channel.send(Json{{"i", i}, {"t", wall_ms()}});
        channel.close();
        reply->resolve(Json(first));
      });
      return true;
    }
    if (call.command == "paced") {
      auto channel = call.channel(call.args["onEvent"]);
      auto reply = std::make_shared<kovra::platform::shell::Reply>(std::move(call.reply));
      const int count = call.args["count"].get<int>();
      const auto interval = std::chrono::milliseconds(call.args["intervalMs"].get<int>());
      pool.post([reply, channel = *channel, count, interval] {
        const double first = wall_ms();
        auto next = std::chrono::steady_clock::now();
        Json late = Json::array();  // how long after its time the sending thread woke, per message
        for (int i = 0; i < count; ++i) {
          std::this_thread::sleep_until(next);
          late.push_back(
              std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - next).count());
          channel.send(Json{{"i", i}, {"t", wall_ms()}});
          next += interval;
        }
        channel.close();
        reply->resolve(Json{{"first", first}, {"late", std::move(late)}});
      });
      return true;
    }
    if (call.command == "load") {
      burner.stop();
      const std::string load = call.args["load"].get<std::string>();
      if (load != "none") burner.start(busy, load == "apart");
      std::printf("\n%s: %u busy processes (load average %s)\n", load.c_str(), load == "none" ? 0 : busy,
                  kovra::bench::load_average().c_str());
      std::fflush(stdout);
      call.reply.resolve(Json(nullptr));
      return true;
    }
    if (call.command == "round") {
      const Json& r = call.args;
      const int count = r["count"].get<int>();
      const int round = r["round"].get<int>();
      const std::string kind = r["kind"].get<std::string>();
      const double rate = count / (r["spanMs"].get<double>() / 1000.0);
      std::printf(
          "%-6s %5d messages, round %2d: %7.2f ms, %8.0f messages/s, delay p50 %6.2f ms, p99 %6.2f ms, "
          "max %6.2f ms%s\n",
          kind.c_str(), count, round, r["spanMs"].get<double>(), rate, r["p50"].get<double>(),
          r["p99"].get<double>(), r["max"].get<double>(), round == 0 ? " (warm-up)" : "");
      std::fflush(stdout);
      if (round > 0) {
        Figures& f = figures[{count, kind}];
        f.rates.push_back(rate);
        f.p50s.push_back(r["p50"].get<double>());
        f.p99s.push_back(r["p99"].get<double>());
        f.maxes.push_back(r["max"].get<double>());
        if (r.contains("delays")) {
          for (const Json& d : r["delays"]) f.delays.push_back(d.get<double>());
          for (const Json& d : r["late"]) f.late.push_back(d.get<double>());
        }
      }
      call.reply.resolve(Json(nullptr));
      return true;
    }
    if (call.command == "finished") {
      finished = true;
      call.reply.resolve(Json(nullptr));
      (*shell)->exit(0);
      return true;
    }
    return false;
  };
  g_timeout_add_seconds(
      300,
      [](gpointer data) -> gboolean {
        static_cast<kovra::platform::shell::Shell*>(data)->exit(2);
        return G_SOURCE_REMOVE;
      },
      shell->get());
  int code = (*shell)->run(std::move(handlers));
  if (code != 0 || !finished) {
    std::fprintf(stderr, "bench_shell: the page did not finish\n");
    return 1;
  }
  std::printf("\nmedian of the counted rounds; floor: the same burst as one array already in the page\n");
  for (const auto& [load, what] : kLoads) {
    const Figures& f = figures[{300, "paced-" + load}];
    const double p99 = quantile(f.delays, 0.99), floor_p99 = quantile(f.late, 0.99);
    std::printf(
        "paced, one message every 10 ms, %s: %zu messages, delay p50 %.2f ms, p99 %.2f ms, max %.2f ms "
        "(round p99s %.1f to %.1f) | floor, the sending thread's own wake-up: p99 %.2f ms, max %.2f ms | "
        "p99 %.1fx the floor's\n",
        what.c_str(), f.delays.size(), quantile(f.delays, 0.5), p99, quantile(f.delays, 1.0),
        *std::min_element(f.p99s.begin(), f.p99s.end()), *std::max_element(f.p99s.begin(), f.p99s.end()),
        floor_p99, quantile(f.late, 1.0), p99 / std::max(floor_p99, 0.01));
  }
  for (int count : {1000, 10000}) {
    const Figures& bridge = figures[{count, "bridge"}];
    const Figures& floor = figures[{count, "floor"}];
    const double rate = median(bridge.rates), floor_rate = median(floor.rates);
    const double p99 = median(bridge.p99s), floor_p99 = median(floor.p99s);
    std::printf(
        "burst of %5d: bridge %8.0f messages/s, delay p50 %.2f ms, p99 %.2f ms | floor %8.0f messages/s, "
        "p99 %.2f ms | rate %.2fx of the floor, p99 %.1fx the floor's\n",
        count, rate, median(bridge.p50s), p99, floor_rate, floor_p99, rate / floor_rate, p99 / floor_p99);
  }
  std::fflush(stdout);
  return 0;
}
