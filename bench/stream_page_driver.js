// The stream page benchmark's driver inside the real page: opens the project the folder dialog
// answers with, opens the chat, records the display frames of the idle page for a few seconds (the
// floor), then sends a message whose answer the service streams at full speed and records the
// frames from the first streamed text until the answer's entry has left the streaming state and its
// text in the page has stopped growing (the page takes a long text in over several frames).
// Each recording is reported as
//   "KOVRA-E2E frames <idle|stream> <frames> <duration ms> <longest gap ms> <p99 gap ms>"
// followed for the stream by "KOVRA-E2E answer <entry state> <units shown>", then
// "KOVRA-E2E state measured".
(() => {
  const say = (text) => console.log("KOVRA-E2E " + text);
  const problem = (text) => say("problem " + text);
  window.addEventListener("error", (event) => problem("script error: " + event.message));
  window.addEventListener("unhandledrejection", (event) => problem("unhandled rejection: " + String(event.reason)));

  const kIdleMs = 5000;
  const until = async (what, found, limitMs = 90000, everyMs = 50) => {
    const end = Date.now() + limitMs;
    for (;;) {
      const value = found();
      if (value) return value;
      if (Date.now() > end) throw new Error("gave up waiting for " + what);
      await new Promise((resolve) => setTimeout(resolve, everyMs));
    }
  };
  const fileItem = (path) =>
    [...document.querySelectorAll(".file-item")].find((item) => item.querySelector(".file-path")?.textContent === path);
  const answerEntry = () => {
    const entries = document.querySelectorAll(".chat-entry.kovra");
    return entries.length > 0 ? entries[entries.length - 1] : null;
  };

  // Animation frame times until `done(time)` says stop; `done` runs in every frame, so it stays cheap.
  const recordFrames = (done) =>
    new Promise((resolve) => {
      const times = [];
      const step = (time) => {
        times.push(time);
        if (done(time)) resolve(times);
        else requestAnimationFrame(step);
      };
      requestAnimationFrame(step);
    });
  const report = (name, times) => {
    const gaps = [];
    for (let i = 1; i < times.length; i += 1) gaps.push(times[i] - times[i - 1]);
    gaps.sort((a, b) => a - b);
    const longest = gaps.length > 0 ? gaps[gaps.length - 1] : 0;
    const p99 = gaps.length > 0 ? gaps[Math.min(gaps.length - 1, Math.floor(gaps.length * 0.99))] : 0;
    const duration = times.length > 1 ? times[times.length - 1] - times[0] : 0;
    say(`frames ${name} ${times.length} ${duration.toFixed(1)} ${longest.toFixed(1)} ${p99.toFixed(1)}`);
  };

  const run = async () => {
    (await until("the open-project button", () =>
      document.querySelector(".project-space .open-project:not([disabled])"),
    )).click();
    await until("the project's files", () => fileItem("README.md") && fileItem("src/app.py"));
    (await until("the chat tab", () =>
      [...document.querySelectorAll(".tab-strip [role=tab]")].find((tab) => tab.textContent.includes("Agent Chat")),
    )).click();
    const composer = await until("the composer", () => {
      const area = document.querySelector('textarea[aria-label="ข้อความถึง Kovra"]');
      return area && !area.disabled && area.offsetParent !== null ? area : null;
    });
    // Let the page settle after opening the project before the floor is recorded.
    await new Promise((resolve) => setTimeout(resolve, 2000));
    let idleStart = null;
    report(
      "idle",
      await recordFrames((time) => {
        idleStart ??= time;
        return time - idleStart >= kIdleMs;
      }),
    );

    // The message, as typing it would set it, then the send button.
    const setValue = Object.getOwnPropertyDescriptor(HTMLTextAreaElement.prototype, "value").set;
    setValue.call(composer, "add a line");
    composer.dispatchEvent(new Event("input", { bubbles: true }));
    (await until("the send button", () => document.querySelector(".send-chat:not([disabled])"))).click();
    // The answer's first streamed text: "Kovra อ่าน <the file it read> แล้ว ...".
    const entry = await until(
      "the streamed answer",
      () => {
        const last = answerEntry();
        return last && last.querySelector(".entry-text")?.textContent.startsWith("Kovra อ่าน") ? last : null;
      },
      90000,
      1,
    );
    const streamLimit = performance.now() + 180000;
    // How far the answer's text in the page has got, read without reading the text: its number of
    // blocks and the length of the last one.
    const textMark = () => {
      const text = entry.querySelector(".entry-text");
      const last = text?.lastElementChild?.firstChild ?? text?.firstChild;
      return `${text?.childElementCount ?? 0}:${last?.length ?? 0}`;
    };
    const kSettledFrames = 20;
    let mark = "";
    let unchanged = 0;
    const times = await recordFrames((time) => {
      const now = textMark();
      unchanged = now === mark ? unchanged + 1 : 0;
      mark = now;
      const ended = !entry.isConnected || entry.getAttribute("data-state") !== "streaming";
      return (ended && unchanged >= kSettledFrames) || time > streamLimit;
    });
    // The frames after the text stopped growing are the idle page's, not the stream's.
    report("stream", times.slice(0, Math.max(2, times.length - unchanged)));
    say(`answer ${entry.getAttribute("data-state")} ${entry.querySelector(".entry-text")?.textContent.length ?? 0}`);
    say("state measured");
  };
  const start = () => run().catch((error) => problem("driver: " + error.message));
  if (document.readyState === "loading") document.addEventListener("DOMContentLoaded", start);
  else start();
})();
