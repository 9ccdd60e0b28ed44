// A real WebKit window through platform/shell with a page of the test's own: the page calls a
// synchronous and an asynchronous command, receives an ordered channel of 1,000 messages and an
// event, probes the content-security policy, and reports what it saw through one last command.
// The test waits for that report (a generous watchdog only turns a hang into a failure).
#include <glib.h>
#include <gtest/gtest.h>

#include <thread>

#include "config/app_config.hpp"
#include "core/tasks.hpp"
#include "platform/shell/main_thread.hpp"
#include "platform/shell/shell.hpp"
#include "tests/shell/test_page.hpp"

namespace kovra::tests {
namespace {

using platform::shell::Invocation;
using platform::shell::Reply;

constexpr int kBurst = 1000;

const std::string kPage = R"(<!doctype html>
<html lang="th"><head><meta charset="UTF-8"><title>shell test</title>
<script>window.inlineRan = true;</script>
<script src="/test.js"></script></head><body></body></html>)";

const std::string kScript = R"JS(
(async () => {
  const ipc = window.__KOVRA_IPC__;
  const seen = { inlineRan: window.inlineRan === true };
  try {
    seen.sync = await ipc.invoke("echo_sync", { text: "สวัสดี" });
    seen.async = await ipc.invoke("sleep_async", {});
    const positions = [];
    const values = [];
    let lastText = null;
    let endAt = null;
    let ended;
    const endSeen = new Promise((resolve) => (ended = resolve));
    const channel = ipc.callback((raw) => {
      if (raw.end) { endAt = raw.index; ended(); return; }
      positions.push(raw.index);
      values.push(raw.message.n);
      lastText = raw.message.text;
    });
    const eventSeen = new Promise((resolve) => ipc.listen("burst-done", (e) => resolve(e.payload)));
    seen.burstResult = await ipc.invoke("burst", { count: 1000, onEvent: { __kovraChannel: channel } });
    await endSeen;
    seen.count = positions.length;
    seen.positionsInOrder = positions.every((p, i) => p === i);
    seen.valuesInOrder = values.every((v, i) => v === i);
    seen.lastText = lastText;
    seen.endAt = endAt;
    seen.event = await eventSeen;
    try { await ipc.invoke("no_such_command", {}); seen.unknown = "resolved"; } catch (e) { seen.unknown = e; }
    try { await ipc.invoke("bad_burst", { onEvent: 5 }); } catch (e) { seen.badChannel = e; }
    try { await fetch("http://127.0.0.1:9/"); seen.fetch = "allowed"; } catch (e) { seen.fetch = "blocked"; }
  } catch (e) {
    seen.error = String(e);
  }
  await ipc.invoke("report", seen);
})();
)JS";

TEST(ShellEndToEnd, PageCallsCommandsReceivesAnOrderedChannelAndAnEvent) {
  TestSite site;
  site.add("/index.html", "text/html", kPage);
  site.add("/test.js", "text/javascript", kScript);
  platform::shell::ShellConfig config;
  config.identifier = "com.kovra.desktop.test";
  config.window = config::main_window();
  config.assets = site.table();
  std::string hash = TestSite::script_hash(kScript);
  std::string_view hashes[] = {hash};
  config.content_security_policy = config::content_security_policy(hashes);
  auto created = platform::shell::Shell::create(config);
  ASSERT_TRUE(created.has_value()) << created.error();
  platform::shell::Shell& shell = **created;

  core::TaskPool pool;
  core::Json report;
  platform::shell::ShellHandlers handlers;
  handlers.invoke = [&](Invocation& call) -> bool {
    if (call.command == "echo_sync") {
      call.reply.resolve(
          core::Json{{"echo", call.args["text"]}, {"onMainThread", platform::shell::on_main_thread()}});
      return true;
    }
    if (call.command == "sleep_async") {
      auto reply = std::make_shared<Reply>(std::move(call.reply));
      pool.post([reply] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        core::CancellationToken token;
        auto on_main =
            platform::shell::run_on_main_and_wait([] { return platform::shell::on_main_thread(); }, token);
        core::CancellationToken cancelled;
        cancelled.cancel();
        auto skipped = platform::shell::run_on_main_and_wait([] { return 1; }, cancelled);
        reply->resolve(core::Json{{"onMainThread", platform::shell::on_main_thread()},
                                  {"marshalled", on_main.value_or(false)},
                                  {"cancelledGivesNothing", !skipped.has_value()}});
      });
      return true;
    }
    if (call.command == "burst" || call.command == "bad_burst") {
      auto channel = call.channel(call.args["onEvent"]);
      if (!channel) {
        call.reply.reject(core::Json(channel.error()));
        return true;
      }
      auto reply = std::make_shared<Reply>(std::move(call.reply));
      int count = call.args["count"].get<int>();
      pool.post([reply, channel = *channel, count, &shell] {
        for (int i = 0; i < count; ++i) channel.send(core::Json{{"n", i}, {"text", "ข้อความ\u2028ท้าย"}});
        channel.close();
        shell.emit("burst-done", core::Json{{"count", count}});
        reply->resolve(core::Json(count));
      });
      return true;
    }
    if (call.command == "report") {
      report = call.args;
      call.reply.resolve(core::Json(nullptr));
      shell.exit(0);
      return true;
    }
    return false;
  };
  // Only a watchdog: the test goes on as soon as the page reports.
  guint watchdog = g_timeout_add_seconds(
      120,
      [](gpointer data) -> gboolean {
        static_cast<platform::shell::Shell*>(data)->exit(3);
        return G_SOURCE_REMOVE;
      },
      &shell);
  int code = shell.run(std::move(handlers));
  g_source_remove(watchdog);
  ASSERT_EQ(code, 0) << "the page never reported";

  SCOPED_TRACE(report.dump(2));
  EXPECT_FALSE(report.contains("error"));
  EXPECT_EQ(report["sync"], (core::Json{{"echo", "สวัสดี"}, {"onMainThread", true}}));
  EXPECT_EQ(report["async"],
            (core::Json{{"onMainThread", false}, {"marshalled", true}, {"cancelledGivesNothing", true}}));
  EXPECT_EQ(report["burstResult"], kBurst);
  EXPECT_EQ(report["count"], kBurst);
  EXPECT_EQ(report["positionsInOrder"], true);
  EXPECT_EQ(report["valuesInOrder"], true);
  EXPECT_EQ(report["lastText"], "ข้อความ\u2028ท้าย");
  EXPECT_EQ(report["endAt"], kBurst);
  EXPECT_EQ(report["event"], (core::Json{{"count", kBurst}}));
  EXPECT_EQ(report["unknown"], "Command no_such_command not found");
  EXPECT_EQ(report["badChannel"], "expected a channel");
  // The policy travels with the page: inline script and connections elsewhere are refused.
  EXPECT_EQ(report["inlineRan"], false);
  EXPECT_EQ(report["fetch"], "blocked");
}

}  // namespace
}  // namespace kovra::tests
