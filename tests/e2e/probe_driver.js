// The question test's driver inside the real page: opens Tools → "ทดสอบคำตอบคำถาม", puts the caret
// in the question field and reports "KOVRA-E2E state probe-open"; after the test has typed the
// question and pressed F9 it presses "เรียก AI ตรง" and reports "state probe-answered" once the
// whole answer is shown. Script errors, console errors and policy reports are reported as
// "KOVRA-E2E problem ..." lines, which fail the test.
(() => {
  const say = (text) => console.log("KOVRA-E2E " + text);
  const problem = (text) => say("problem " + text);
  const reached = (name) =>
    new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve))).then(() =>
      say("state " + name),
    );
  window.addEventListener("error", (event) => problem("script error: " + event.message));
  window.addEventListener("unhandledrejection", (event) => problem("unhandled rejection: " + String(event.reason)));
  document.addEventListener("securitypolicyviolation", (event) =>
    problem("policy violation: " + event.violatedDirective + " " + event.blockedURI),
  );
  const consoleError = console.error.bind(console);
  console.error = (...parts) => {
    problem("console error: " + parts.map(String).join(" "));
    consoleError(...parts);
  };

  let waiting = [];
  window.addEventListener(
    "keydown",
    (event) => {
      if (event.key !== "F9") return;
      event.preventDefault();
      event.stopImmediatePropagation();
      const ready = waiting;
      waiting = [];
      ready.forEach((resolve) => resolve());
    },
    true,
  );
  const goAhead = () => new Promise((resolve) => waiting.push(resolve));
  const until = async (what, found, limitMs = 60000) => {
    const end = Date.now() + limitMs;
    for (;;) {
      const value = found();
      if (value) return value;
      if (Date.now() > end) throw new Error("gave up waiting for " + what);
      await new Promise((resolve) => setTimeout(resolve, 50));
    }
  };
  const button = (scope, text) => [...scope.querySelectorAll("button")].find((item) => item.textContent === text);

  const run = async () => {
    await until("the frame", () => document.querySelector(".workspace"));
    const item = await until("the question test item", () => {
      const found = button(document, "ทดสอบคำตอบคำถาม");
      return found && !found.disabled ? found : null;
    });
    item.click();
    const dialog = await until("the question test dialog", () => document.querySelector(".question-probe"));
    const field = dialog.querySelector('textarea[aria-label="คำถามทดสอบเส้นทาง"]');
    await until("the probe's readiness", () => button(dialog, "ใช้คำถามนี้ในแชท Kovra"));
    field.focus();
    await reached("probe-open");
    await goAhead();
    const send = await until("the run button", () => {
      const found = button(dialog, "เรียก AI ตรง");
      return found && !found.disabled ? found : null;
    });
    send.click();
    await until("the whole answer", () => dialog.querySelector('[role="status"]')?.textContent === "รับคำตอบครบแล้ว");
    say("answer " + dialog.querySelector(".probe-answer").textContent);
    await reached("probe-answered");
  };
  const start = () => run().catch((error) => problem("driver: " + error.message));
  if (document.readyState === "loading") document.addEventListener("DOMContentLoaded", start);
  else start();
})();
