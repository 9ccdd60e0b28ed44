// A real WebKit window through platform/shell with a page of the test's own: the page calls a
// synchronous and an asynchronous command, receives an ordered channel of 3,000 messages and an
// event, probes the content-security policy, and reports what it saw through one last command.
// The test waits for that report (a generous watchdog only turns a hang into a failure).
#include <glib.h>
#include <gtest/gtest.h>

#include <span>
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

// More messages than one batch to the page carries (page_queue.hpp): the burst crosses batches.
constexpr int kBurst = 3000;

// An answer far over the byte bound of one step to the page (page_queue.hpp), whose long strings
// go ahead in pieces: Thai, emoji, escapes and U+0000 first must come through unchanged, and so must
// an object's key "__proto__" (a property, not the object's prototype).
core::Json long_answer() {
  const auto lines = [](int from, int to) {
    std::string text;
    for (int i = from; i < to; ++i) text += "บรรทัด " + std::to_string(i) + " 👋🏽 \"q\" \\ \t\x01\n";
    return text;
  };
  return core::Json{{"answer", lines(0, 30'000)},
                    {"draft", std::string(1, '\0') + lines(0, 6'000)},
                    {"nul", std::string(1, '\0') + "7"},
                    {"list", core::Json::array({lines(5, 2'000), 1, nullptr, "short"})},
                    {"names", core::Json{{"__proto__", core::Json{{"inherited", 1}}}, {"b", 2}}}};
}

// The shell's settings for a test site, with the policy that admits the given script hashes.
platform::shell::ShellConfig site_config(const TestSite& site, std::span<const std::string_view> hashes) {
  platform::shell::ShellConfig config;
  config.identifier = "com.kovra.desktop.test";
  config.window = config::main_window();
  config.assets = site.table();
  config.content_security_policy = config::content_security_policy(hashes);
  return config;
}

// Runs the window until the page's last command ends it (exit 0). Only a watchdog: the test goes
// on as soon as the page reports, and a page that never does ends with 3.
int run_until_reported(platform::shell::Shell& shell, platform::shell::ShellHandlers handlers) {
  struct Watchdog {
    platform::shell::Shell* shell;
    guint source = 0;
  } watchdog{&shell};
  watchdog.source = g_timeout_add_seconds(
      120,
      [](gpointer data) -> gboolean {
        auto* self = static_cast<Watchdog*>(data);
        self->source = 0;
        self->shell->exit(3);
        return G_SOURCE_REMOVE;
      },
      &watchdog);
  int code = shell.run(std::move(handlers));
  if (watchdog.source != 0) g_source_remove(watchdog.source);
  return code;
}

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
    seen.burstResult = await ipc.invoke("burst", { count: 3000, onEvent: { __kovraChannel: channel } });
    await endSeen;
    seen.count = positions.length;
    seen.positionsInOrder = positions.every((p, i) => p === i);
    seen.valuesInOrder = values.every((v, i) => v === i);
    seen.lastText = lastText;
    seen.endAt = endAt;
    seen.event = await eventSeen;
    seen.longAnswer = await ipc.invoke("long_answer", {});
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
  std::string hash = TestSite::script_hash(kScript);
  std::string_view hashes[] = {hash};
  auto created = platform::shell::Shell::create(site_config(site, hashes));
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
    if (call.command == "long_answer") {
      call.reply.resolve(long_answer());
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
  ASSERT_EQ(run_until_reported(shell, std::move(handlers)), 0) << "the page never reported";

  EXPECT_TRUE(core::equal(report["longAnswer"], long_answer()));
  report.erase("longAnswer");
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

// A page that sends what the bridge must refuse, each answered with its reason, and a frame of the
// page that tries the message handler itself.
const std::string kFaultsPage = R"(<!doctype html>
<html><head><meta charset="UTF-8"><script src="/faults.js"></script></head><body></body></html>)";
const std::string kFramePage = R"(<!doctype html>
<html><head><meta charset="UTF-8"><script src="/frame.js"></script></head><body></body></html>)";
// Both the old message shape and the transport's shape, without the window's token.
const std::string kFrameScript = R"JS(
try {
  const handler = window.webkit.messageHandlers.kovra;
  handler.postMessage(JSON.stringify({ cmd: "from_frame", id: 1, args: {} }));
  handler.postMessage(["", "c", 2, "from_frame", "{}"]);
} finally {
  parent.postMessage("frame-sent", "*");
}
)JS";
// Small enough for a test, large enough for the page's report of what it saw.
constexpr std::size_t kSmallLimit = 4000;
const std::string kFaultsScript = R"JS(
(async () => {
  const ipc = window.__KOVRA_IPC__;
  const outcome = async (call) => {
    try { return { resolved: await call }; } catch (e) { return { refused: e }; }
  };
  const seen = {};
  try {
    seen.loneHigh = await outcome(ipc.invoke("echo", { text: "a\ud800b" }));
    seen.loneLow = await outcome(ipc.invoke("echo", { text: "\udc00" }));
    seen.pair = await outcome(ipc.invoke("echo", { text: "\ud83d\ude00" }));
    let deep = 0;
    for (let i = 0; i < 300; i++) deep = [deep];
    seen.deep = await outcome(ipc.invoke("echo", { text: deep }));
    // Over the bound in UTF-16 units: refused by the transport. Under it in units but over it in
    // UTF-8 bytes (three per Thai letter): refused by the shell.
    seen.bigAscii = await outcome(ipc.invoke("echo", { text: "x".repeat(4000) }));
    seen.bigThai = await outcome(ipc.invoke("echo", { text: "ก".repeat(2000) }));
    seen.badReply = await outcome(ipc.invoke("bad_reply", {}));
    seen.contentType = (await fetch("/faults.js")).headers.get("content-type");
    await new Promise((resolve) => {
      window.addEventListener("message", (e) => e.data === "frame-sent" && resolve());
      const frame = document.createElement("iframe");
      frame.src = "/frame.html";
      document.body.appendChild(frame);
    });
  } catch (e) {
    seen.error = String(e);
  }
  await ipc.invoke("report", seen);
})();
)JS";

TEST(ShellEndToEnd, EveryCallIsAnsweredAndOnlyTheMainFrameIsHeard) {
  TestSite site;
  site.add("/index.html", "text/html", kFaultsPage);
  site.add("/faults.js", "text/javascript", kFaultsScript);
  site.add("/frame.html", "text/html", kFramePage);
  site.add("/frame.js", "text/javascript", kFrameScript);
  platform::shell::ShellConfig config = site_config(site, {});
  config.max_call_bytes = kSmallLimit;
  // This page reads a response of its own site's: connections to 'self' are allowed here.
  config.content_security_policy = "default-src 'self'; script-src 'self'; connect-src 'self'";
  auto created = platform::shell::Shell::create(config);
  ASSERT_TRUE(created.has_value()) << created.error();
  platform::shell::Shell& shell = **created;

  std::vector<std::string> commands;
  core::Json report;
  platform::shell::ShellHandlers handlers;
  handlers.invoke = [&](Invocation& call) -> bool {
    commands.push_back(call.command);
    if (call.command == "echo") {
      call.reply.resolve(call.args["text"]);
    } else if (call.command == "bad_reply") {
      call.reply.resolve(
          core::Json(std::string("a\xED\xA0\x80"
                                 "b")));  // U+D800 written as if UTF-8
    } else if (call.command == "report") {
      report = call.args;
      call.reply.resolve(core::Json(nullptr));
      shell.exit(0);
    } else {
      return false;
    }
    return true;
  };
  ASSERT_EQ(run_until_reported(shell, std::move(handlers)), 0) << "a call was never answered";

  SCOPED_TRACE(report.dump(2));
  EXPECT_FALSE(report.contains("error"));
  EXPECT_EQ(report["loneHigh"], (core::Json{{"refused", platform::shell::lone_surrogate_text("echo")}}));
  EXPECT_EQ(report["loneLow"], (core::Json{{"refused", platform::shell::lone_surrogate_text("echo")}}));
  EXPECT_EQ(report["pair"], (core::Json{{"resolved", "\U0001F600"}}));
  EXPECT_EQ(report["deep"], (core::Json{{"refused", platform::shell::too_deep_text("echo")}}));
  EXPECT_EQ(report["bigAscii"],
            (core::Json{{"refused", platform::shell::too_large_text("echo", kSmallLimit)}}));
  EXPECT_EQ(report["bigThai"],
            (core::Json{{"refused", platform::shell::too_large_text("echo", kSmallLimit)}}));
  ASSERT_TRUE(report["badReply"].contains("refused"));
  EXPECT_TRUE(report["badReply"]["refused"].get<std::string>().starts_with(
      platform::shell::reply_not_utf8_text("bad_reply", "").substr(0, 40)));
  EXPECT_EQ(report["contentType"], "text/javascript");
  // The refused calls never reached the handler, nor did the frame's messages.
  EXPECT_EQ(commands, (std::vector<std::string>{"echo", "bad_reply", "report"}));
}

}  // namespace
}  // namespace kovra::tests
