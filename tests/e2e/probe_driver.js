// The question test's driver inside the real page: opens Tools → "ทดสอบคำตอบคำถาม", puts the caret
// in the question field and reports "KOVRA-E2E state probe-open"; after the test has typed the
// question and pressed F9 it presses "เรียก AI ตรง" and reports "state probe-answered" once the
// whole answer is shown. Script errors, console errors and policy reports are reported as
// "KOVRA-E2E problem ..." lines, which fail the test.
(() => {
  const { say, problem, reached } = window.kovraE2E;
  window.kovraE2E.reportProblems();
  const goAhead = window.kovraE2E.goAheadOnF9();
  const until = window.kovraE2E.waiter(60000);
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
