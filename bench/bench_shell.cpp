// Channel throughput of the window shell: a task sends bursts of 10,000 messages on one ordered
// channel to a real page; the page measures each message's delay from its send time and reports.
// Prints messages per second (first send to last delivery) and the p50/p99/max delay.
//
// Needs a display: tests/wrappers/with-display.sh build/release/bench/bench_shell
#include <glib.h>

#include <chrono>
#include <cstdio>

#include "core/tasks.hpp"
#include "platform/shell/shell.hpp"
#include "tests/shell/test_page.hpp"

namespace {

using kovra::core::Json;

constexpr int kMessages = 10000;
constexpr int kRounds = 4;  // the first one warms up and is not counted

const std::string kPage = R"(<!doctype html><html><head><meta charset="UTF-8"><title>bench</title>
<script src="/bench.js"></script></head><body></body></html>)";

const std::string kScript = R"JS(
(async () => {
  const ipc = window.__KOVRA_IPC__;
  const now = () => performance.timeOrigin + performance.now();
  for (let round = 0; round < 4; round++) {
    const delays = [];
    let lastAt = 0;
    let ended;
    const done = new Promise((resolve) => (ended = resolve));
    const channel = ipc.callback((raw) => {
      if (raw.end) { ended(); return; }
      lastAt = now();
      delays.push(lastAt - raw.message.t);
    });
    const firstSend = await ipc.invoke("burst", { count: 10000, onEvent: { __kovraChannel: channel } });
    await done;
    delays.sort((a, b) => a - b);
    const pick = (q) => delays[Math.min(delays.length - 1, Math.floor(q * delays.length))];
    await ipc.invoke("round", { round, count: delays.length, spanMs: lastAt - firstSend,
                                p50: pick(0.5), p99: pick(0.99), max: delays[delays.length - 1] });
  }
  await ipc.invoke("finished", {});
})();
)JS";

double wall_ms() {
  return std::chrono::duration<double, std::milli>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

int main() {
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
  std::vector<double> rates, p99s;
  kovra::platform::shell::ShellHandlers handlers;
  handlers.invoke = [&](kovra::platform::shell::Invocation& call) -> bool {
    if (call.command == "burst") {
      auto channel = call.channel(call.args["onEvent"]);
      auto reply = std::make_shared<kovra::platform::shell::Reply>(std::move(call.reply));
      pool.post([reply, channel = *channel] {
        double first = wall_ms();
        for (int i = 0; i < kMessages; ++i) channel.send(Json{{"i", i}, {"t", wall_ms()}});
        channel.close();
        reply->resolve(Json(first));
      });
      return true;
    }
    if (call.command == "round") {
      const Json& r = call.args;
      double rate = r["count"].get<double>() / (r["spanMs"].get<double>() / 1000.0);
      std::printf(
          "round %d: %d messages in %.1f ms: %.0f messages/s, delay p50 %.2f ms, p99 %.2f ms, max %.2f "
          "ms%s\n",
          r["round"].get<int>(), r["count"].get<int>(), r["spanMs"].get<double>(), rate,
          r["p50"].get<double>(), r["p99"].get<double>(), r["max"].get<double>(),
          r["round"].get<int>() == 0 ? " (warm-up)" : "");
      if (r["round"].get<int>() > 0) {
        rates.push_back(rate);
        p99s.push_back(r["p99"].get<double>());
      }
      call.reply.resolve(Json(nullptr));
      return true;
    }
    if (call.command == "finished") {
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
  if (code != 0 || rates.size() != kRounds - 1) {
    std::fprintf(stderr, "bench_shell: the page did not finish\n");
    return 1;
  }
  std::sort(rates.begin(), rates.end());
  std::sort(p99s.begin(), p99s.end());
  std::printf("channel burst of %d messages (median of %d rounds): %.0f messages/s, p99 delay %.2f ms\n",
              kMessages, kRounds - 1, rates[rates.size() / 2], p99s[p99s.size() / 2]);
  std::fflush(stdout);
  return 0;
}
