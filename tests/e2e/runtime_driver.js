// The runtime panel test's driver inside the real page: opens the fixture project and the Terminal /
// Output panel; for a Python project presses Test, then Run, for a static site its open-web button
// and waits for the preview link; then Stop when the test says so. For a project where no step may
// start it reports, once the test says so, which run controls are on, and the reason the panel gives
// and whether it and the status are in sight. For a C++ project marked e2e-unrepairable.txt it presses
// Build, which fails, and reports the status, whether it is in sight and whether a repair is offered.
// For a Java project marked e2e-not-utf8-notice.txt it opens the Latin-1 source in the editor and
// reads the notice that the open failed. It reports each
// state on the console as "KOVRA-E2E state <name>" (with what the panel shows as "KOVRA-E2E shown
// <json>" before it), and waits for the test's F9 key where the test acts first. A project marked by
// an e2e-*.txt file is read for what its state column says (see the readings below); two of them
// press on: a Test the desktop refuses at its start (read again once its cause is mended) and a
// sequence stopped in its Run, a Test that waits for an installation without a lockfile, a Java
// project's not-sent lines against the demo service at open and after its Build fails, and a Test
// repaired from the chat whose plan is applied from its Diff dialog. Script errors,
// console errors and policy reports are "KOVRA-E2E problem ..." lines, which fail the test.
(() => {
  const { say, problem, reached } = window.kovraE2E;
  window.kovraE2E.reportProblems();
  const goAhead = window.kovraE2E.goAheadOnF9();
  const until = window.kovraE2E.waiter(120000, () => JSON.stringify(shown()));

  const panel = () => document.querySelector(".runtime-panel");
  const toolbarButton = (label) =>
    [...(panel()?.querySelectorAll(".runtime-toolbar button") ?? [])].find((button) => button.textContent === label);
  const enabled = (label) => {
    const button = toolbarButton(label);
    return button && !button.disabled ? button : null;
  };
  const output = () => panel()?.querySelector(".runtime-output")?.value ?? "";
  const status = () => panel()?.querySelector(".runtime-status")?.textContent ?? "";
  const errorLine = () => panel()?.querySelector(".runtime-error .chat-error")?.textContent ?? "";
  const chipState = (step) => panel()?.querySelector(`.runtime-step[data-step="${step}"]`)?.dataset.state ?? "";
  const shown = () => ({
    status: status(),
    error: panel()?.querySelector(".chat-error")?.textContent ?? "",
    chips: [...(panel()?.querySelectorAll(".runtime-step") ?? [])].map((chip) => chip.dataset.step + ":" + chip.dataset.state),
    output: output(),
  });
  const report = async (name) => {
    say("shown " + JSON.stringify(shown()));
    await reached(name);
  };

  // Stop ends the program, then the panel offers `again` once more; the window's close question follows.
  const stopAndExit = async (again) => {
    // The stopped status holds until the panel's next decision replaces it, so it is caught as it appears.
    let stoppedStatus = "";
    const stoppedShown = window.kovraE2E.seenWhileWatching(panel(), () => {
      if (!status().startsWith("หยุด Runtime แล้ว")) return false;
      stoppedStatus = status();
      return true;
    });
    enabled("Stop").click();
    await until("the stopped run", () => stoppedShown() && !enabled("Stop") && enabled(again));
    stoppedShown.stop();
    say("stopped-status " + stoppedStatus);
    await report("stopped");

    await until("the exit question", () => document.querySelector(".exit-dialog"));
    await reached("exit-question");
  };

  const runStaticSite = async () => {
    const openWeb = await until("the open-web button", () => enabled("เปิดเว็บ"));
    await reached("panel-ready");
    openWeb.click();
    const url = await until("the preview link", () => panel().querySelector(".runtime-preview .preview-url")?.textContent);
    say("preview-url " + url);
    await report("previewed");
    await goAhead();
    await stopAndExit("เปิดเว็บ");
  };

  // Where the project lies no step may start: the panel says why from the start.
  const refusal = () => panel()?.querySelector(".runtime-refusal");
  const refusedHere = () => Boolean(refusal());
  const runRefused = async () => {
    await reached("panel-ready");
    await goAhead(); // the test lets the panel's decision arrive first
    const on = ["Build", "Test", "Run", "ตรวจเครื่องมือ"].filter((label) => enabled(label));
    const auto = document.querySelector(".composer-auto-runtime");
    if (auto && !auto.disabled) on.push(auto.textContent);
    const { outOfSight } = window.kovraE2E;
    const sight = { reason: outOfSight(refusal()), status: outOfSight(panel().querySelector(".runtime-status")) };
    say("refused " + JSON.stringify({ on, sight, reason: refusal().textContent }));
    await report("refused");
    await until("the exit question", () => document.querySelector(".exit-dialog"));
    await reached("exit-question");
  };

  // A C++ Build that fails in a source the service was never sent: the panel's status says so and no
  // repair is offered.
  const runUnrepairable = async () => {
    const build = await until("Build to be offered", () => enabled("Build"));
    await reached("panel-ready");
    build.click();
    await until("the failed Build's decision", () => !enabled("Stop") && enabled("Build") && status().startsWith("Build ไม่ผ่าน"));
    const { outOfSight } = window.kovraE2E;
    const repairs = [...panel().querySelectorAll("button")].filter((button) => button.textContent === "แก้ Error").length;
    say("unrepairable " + JSON.stringify({ ...shown(), sight: outOfSight(panel().querySelector(".runtime-status")), repairs }));
    await report("unrepairable");
    await until("the exit question", () => document.querySelector(".exit-dialog"));
    await reached("exit-question");
  };

  // ---- what the state column says, read at 1280 x 800 (a project marked by an e2e-*.txt file) ----
  // Each reading reports the chips, the status, the error line and which of its lines are out of
  // sight ("KOVRA-E2E lines <json>"), then waits for the exit question.
  const stateLines = (selectors) => {
    const { outOfSight } = window.kovraE2E;
    const lines = [];
    for (const selector of selectors)
      for (const line of panel().querySelectorAll(selector)) lines.push({ selector, text: line.textContent, out: outOfSight(line) });
    return lines;
  };
  const reportLines = async (name, selectors) => {
    say("lines " + JSON.stringify({ ...shown(), lines: stateLines(selectors) }));
    await report(name);
    await until("the exit question", () => document.querySelector(".exit-dialog"));
    await reached("exit-question");
  };
  const idle = () => !enabled("Stop") && enabled("ตรวจเครื่องมือ") && !panel().querySelector(".runtime-note-line")?.textContent.startsWith("กำลัง");

  // Test pressed on built files; the service is lost once the run asks for its commands: nothing of
  // Test started, so the chips stay as the decision left them and the status says so.
  const runRefusedPress = async () => {
    const test = await until("Test on built files", () => chipState("build") === "success" && enabled("Test"));
    await reached("panel-ready");
    test.click();
    await until("the press's end", () => errorLine() !== "" && !enabled("Stop") && enabled("ตรวจเครื่องมือ"));
    await reportLines("press-refused", [".runtime-steps", ".runtime-status", ".runtime-error"]);
  };

  // Past the standard sources limit: the tool check's press answers with the limit's words.
  const runSourceLimit = async () => {
    const check = await until("the limit's status", () =>
      status().startsWith("โปรเจกต์มาตรฐานเกิน 128 source files") ? enabled("ตรวจเครื่องมือ") : null,
    );
    await reached("panel-ready");
    check.click();
    await until("the tool check's answer", () => errorLine() !== "" && idle());
    await reportLines("tool-check-answered", [".runtime-status", ".runtime-error"]);
  };

  // A Java project carrying a jar and a Latin-1 source after a failed Build: the status, the jar line
  // and the list of what was not sent all stand in the state column.
  const runJarAndUnsent = async () => {
    await until("the jar and not-sent lines", () =>
      status().startsWith("Build ไม่ผ่าน") && panel().querySelector(".runtime-class-path") && panel().querySelector(".runtime-source-check"),
    );
    await reached("panel-ready");
    await reportLines("state-column", [".runtime-steps", ".runtime-status", ".runtime-class-path", ".runtime-source-check p", ".runtime-source-check button"]);
  };

  // The same lines against the demo service, which decides by itself: at open (the whole list of what
  // was not sent, beside the decision's reasons and the jar line), then after the Build, which fails in
  // the Latin-1 source (the not-sent line naming it and what to do).
  const unsentSelectors = [".runtime-steps", ".runtime-status", ".runtime-class-path", ".runtime-source-check p", ".runtime-source-check button"];
  const runUnsentAtOpenAndAfterBuild = async () => {
    const build = await until("Build with the not-sent lines", () =>
      panel().querySelector(".runtime-source-check p") && status().startsWith("พร้อม") ? enabled("Build") : null,
    );
    await reached("panel-ready");
    say("lines " + JSON.stringify({ ...shown(), lines: stateLines(unsentSelectors) }));
    await reached("unsent-at-open");
    build.click();
    await until("the failed Build's decision", () => !enabled("Stop") && enabled("Build") && status().startsWith("Build ไม่ผ่าน"));
    await reportLines("unsent-after-build", unsentSelectors);
  };

  // ---- a repair applied from inside the Diff dialog (e2e-repair-from-diff.txt) ----
  // Test fails; its repair goes to the chat (the fix-error dialog asks for the model, OK); the repair's
  // plan is applied from its Diff dialog, which stays open meanwhile; the pressed Test goes on by itself.
  const byText = (selector, text) => [...document.querySelectorAll(selector)].find((element) => element.textContent === text);
  const lastEntryWith = (text) =>
    [...document.querySelectorAll(".chat-entry")].reverse().find((entry) => entry.textContent.includes(text)) ?? null;
  const runRepairFromDiff = async () => {
    const test = await until("Test to be offered", () => enabled("Test"));
    await reached("panel-ready");
    test.click();
    const ok = await until("the fix-error dialog", () => {
      const button = byText(".fix-error-dialog button", "OK");
      return button && !button.disabled ? button : null;
    });
    ok.click();
    const preview = await until("the repair's answer", () => {
      const button = lastEntryWith("Kovra อ่าน Error แล้ว")?.querySelector(".proposal-actions .proposal-preview");
      return button && !button.disabled ? button : null;
    });
    preview.click();
    const apply = await until("the plan's Apply", () => {
      const button = document.querySelector(".plan-dialog .connection-save");
      return button && !button.disabled && document.querySelector(".plan-dialog .plan-files") ? button : null;
    });
    apply.click();
    await until("the written plan", () => document.querySelector(".plan-dialog")?.textContent.includes("เขียนสำเร็จ"));
    await until("the pressed Test again", () => chipState("test") === "success" && !enabled("Stop"));
    say("repaired " + JSON.stringify({ ...shown(), dialog: Boolean(document.querySelector(".plan-dialog")) }));
    await reached("repaired-from-diff");
    await until("the exit question", () => document.querySelector(".exit-dialog"));
    await reached("exit-question");
  };

  // A Java project with a Latin-1 source: opening that source in the editor fails. The notice that
  // says so is read for how many copies of it the window holds and which are in sight, and whether
  // the panel's not-sent line is; once the test has saved the file as UTF-8, the notice must go.
  const runNotUtf8Notice = async () => {
    await until("the not-sent line", () => panel().querySelector(".runtime-source-check p"));
    await reached("panel-ready");
    document.querySelector('.file-item[title="src/app/Stock.java"]').click();
    const notice = await until("the open's notice", () => document.querySelector(".notice-error")?.textContent);
    // The elements that show the notice themselves, not those that merely hold one.
    const copies = () =>
      [...document.body.querySelectorAll("*")].filter(
        (element) => element.textContent === notice && ![...element.children].some((child) => child.textContent === notice),
      );
    const { outOfSight } = window.kovraE2E;
    const inSight = copies().filter((copy) => outOfSight(copy) === null).length;
    const notSent = outOfSight(panel().querySelector(".runtime-source-check p"));
    say("notice " + JSON.stringify({ notice, copies: copies().length, inSight, notSent }));
    await reached("notice-shown");
    await goAhead(); // the test saves the file as UTF-8
    await until("the notice to go", () => copies().length === 0);
    await reached("notice-gone");
    await until("the exit question", () => document.querySelector(".exit-dialog"));
    await reached("exit-question");
  };

  // ---- a Test the desktop refused at its start, then a sequence stopped in its Run ----
  // (e2e-refused-start.txt) The project is built; the test opens its folder to every user while the
  // service answers the Test's run, so the desktop's own check refuses Test's program after the
  // question. Read once the panel has asked its decision after the press and turned the steps off; the
  // test then closes the folder again, and Auto Build/Test/Run runs until its Run is stopped, read once
  // the decision after the stop has come.
  const errorLabel = () => panel()?.querySelector(".runtime-error .runtime-error-step")?.textContent ?? "";
  const notesShown = () => [...panel().querySelectorAll(".runtime-note-line")].map((line) => line.textContent);
  const sayLines = async (name, selectors) => {
    say("lines " + JSON.stringify({ ...shown(), label: errorLabel(), notes: notesShown(), lines: stateLines(selectors) }));
    await report(name);
  };
  const composerAuto = () => {
    const button = document.querySelector(".composer-auto-runtime");
    return button && !button.disabled ? button : null;
  };
  const pause = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
  const runRefusedStart = async () => {
    const build = await until("Build to be offered", () => enabled("Build"));
    await reached("panel-ready");
    build.click();
    await until("the Build's result", () => chipState("build") === "success" && !enabled("Stop") && enabled("Test"));
    enabled("Test").click();
    await until("the refused Test's end", () => errorLine() !== "" && !enabled("Stop"));
    await until("the steps turned off where the project lies", () => refusedHere());
    await pause(1500); // the decision asked after the press has come by now
    await sayLines("refused-start", [".runtime-steps", ".runtime-error"]);
    await goAhead(); // the test has closed the folder again

    // The refusal goes with its cause: once the steps are on again, neither the error line nor the
    // status says it any more, before any new press.
    const auto = await until("Auto Build/Test/Run offered again, the refusal gone", () =>
      !refusedHere() && errorLine() === "" && !status().includes("ยังเริ่มไม่ได้") ? composerAuto() : null,
    );
    await sayLines("remedied", [".runtime-steps", ".runtime-status"]);
    auto.click();
    await until("the sequence's Run", () => chipState("run") === "running" && output().includes("tick"));
    enabled("Stop").click();
    await until("the decision after the stop", () => !enabled("Stop") && enabled("Build") && status().startsWith("พร้อม"));
    await sayLines("sequence-stopped", [".runtime-steps", ".runtime-status"]);
    await until("the exit question", () => document.querySelector(".exit-dialog"));
    await reached("exit-question");
  };

  // ---- the press after an installation without a lockfile (e2e-install-lockless.txt) ----
  // A Node project whose package.json names a package node_modules lacks, with no package-lock.json:
  // Test opens the install offer; once the install (which writes the lockfile) has passed, the pressed
  // Test goes on by itself with its own question, and nothing else runs.
  const dialogButton = (label) =>
    [...document.querySelectorAll(".requirements-dialog button")].find((button) => button.textContent === label && !button.disabled);
  const runInstallLockless = async () => {
    const test = await until("Test to be offered", () => enabled("Test"));
    await reached("panel-ready");
    test.click();
    const install = await until("the install offer", () => dialogButton("ติดตั้ง dependencies อัตโนมัติ"));
    install.click();
    await until("the pressed Test's result", () =>
      chipState("test") === "success" && !enabled("Stop") && !document.querySelector(".requirements-dialog"),
    );
    await pause(1000); // nothing else starts
    await sayLines("installed-and-tested", [".runtime-steps", ".runtime-status"]);
    await until("the exit question", () => document.querySelector(".exit-dialog"));
    await reached("exit-question");
  };

  const fileShown = (name) =>
    [...document.querySelectorAll(".file-item .file-path")].some((path) => path.textContent === name);

  const run = async () => {
    const open = await until("the open-project button", () =>
      document.querySelector(".project-space .open-project:not([disabled])"),
    );
    open.click();
    const markers = [
      "e2e-press-refused.txt",
      "e2e-source-limit.txt",
      "e2e-jar-and-unsent.txt",
      "e2e-unrepairable.txt",
      "e2e-not-utf8-notice.txt",
      "e2e-refused-start.txt",
      "e2e-install-lockless.txt",
      "e2e-unsent-live.txt",
      "e2e-repair-from-diff.txt",
    ];
    await until("the project's files", () => fileShown("main.py") || fileShown("index.html") || markers.some(fileShown));
    const menuItem = [...document.querySelectorAll(".menu-item")].find((item) => item.textContent.includes("Terminal / Output"));
    menuItem.click();
    if (fileShown("index.html")) return runStaticSite();
    if (fileShown("e2e-press-refused.txt")) return runRefusedPress();
    if (fileShown("e2e-source-limit.txt")) return runSourceLimit();
    if (fileShown("e2e-jar-and-unsent.txt")) return runJarAndUnsent();
    if (fileShown("e2e-unrepairable.txt")) return runUnrepairable();
    if (fileShown("e2e-not-utf8-notice.txt")) return runNotUtf8Notice();
    if (fileShown("e2e-refused-start.txt")) return runRefusedStart();
    if (fileShown("e2e-install-lockless.txt")) return runInstallLockless();
    if (fileShown("e2e-unsent-live.txt")) return runUnsentAtOpenAndAfterBuild();
    if (fileShown("e2e-repair-from-diff.txt")) return runRepairFromDiff();
    const test = await until("Test to be offered, or the steps refused", () => enabled("Test") || refusedHere());
    if (refusedHere()) return runRefused();
    await reached("panel-ready");

    test.click();
    await until("the test's result", () => !enabled("Stop") && / s · stdout \d+ B/.test(status()) && enabled("Run"));
    await report("tested");
    await goAhead();

    enabled("Run").click();
    const input = await until("the program's question", () => {
      const field = panel().querySelector(".runtime-input");
      return field && !field.disabled && output().includes("name?") ? field : null;
    });
    input.focus();
    await report("input-ready");
    await until("the program's answer", () => output().includes("hello kovra"));
    await until("the long run", () => (output().match(/tick/g) ?? []).length >= 2);
    await report("long-run");
    await goAhead();
    await stopAndExit("Run");
  };
  const start = () => run().catch((error) => problem("driver: " + error.message));
  if (document.readyState === "loading") document.addEventListener("DOMContentLoaded", start);
  else start();
})();
