// The newcomer test's eyes inside the real page. It never clicks, types or calls a command: it only
// watches what the page shows and tells the test, on the console, where the next control a user
// would press is ("KOVRA-E2E click <name> <x> <y>", window coordinates of the control's centre,
// once it is enabled and has stopped moving) and which state the page has reached ("KOVRA-E2E state
// <name>", once rendered), with what the runtime panel shows before some states ("KOVRA-E2E shown
// <json>") and, with the runtime panel open, what of it and of the Token Usage panel lies out of
// sight ("KOVRA-E2E fit <name> <json>"). The test follows these lines in order with the real
// pointer and keyboard and answers the native dialogs. After the first state the test picks the
// projects to walk with a function key: F9 for a Node project, a Node project in TypeScript, a Python
// project with a requirements.txt and then a Python project, F8 for a Rust package, a C++ project and
// then a static HTML site. Each walk sets up the connection and the model once, then for each project:
// opens it, has a chat turn change one of its files, builds, tests and runs it (a site is opened as a
// web page), and, except for the site, breaks its program in the editor, lets the failed Run be
// repaired from the chat and follows the panel until the repaired Run passes. The TypeScript project
// is only broken and repaired (its Run builds first, and tsc's Build is what fails). The project with a
// requirements.txt is only opened and tested: its Test installs its dependencies first, from the
// requirements dialog's offer. The C++ project is built and run, mended in the editor and run
// again, which builds the saved files first. Names of controls and states begin with the project's
// kind. Script errors, console errors and policy reports are "KOVRA-E2E problem ..." lines, which
// fail the test.
(() => {
  const { say, problem, frames, reached } = window.kovraE2E;
  window.kovraE2E.reportProblems();

  // The test chooses the walk with a function key, kept from the page.
  let chosen = null;
  let choose = null;
  window.addEventListener(
    "keydown",
    (event) => {
      if (event.key !== "F9" && event.key !== "F8") return;
      event.preventDefault();
      event.stopImmediatePropagation();
      chosen = event.key === "F9" ? ["node", "typescript", "requirements", "python"] : ["rust", "cpp", "site"];
      if (choose) choose(chosen);
    },
    true,
  );
  const walkChosen = () => new Promise((resolve) => (chosen ? resolve(chosen) : (choose = resolve)));

  // Waits for a value; generous, since the test machine may be busy. A wait that gives up says what
  // the page showed.
  const until = window.kovraE2E.waiter(240000, () => JSON.stringify(shown()));
  const visible = (element) => {
    if (!element || element.disabled) return false;
    const box = element.getBoundingClientRect();
    return box.width > 0 && box.height > 0 && box.bottom > 0 && box.top < window.innerHeight;
  };
  // The element the next press of the pointer lands on.
  const nextPress = () =>
    new Promise((resolve) => window.addEventListener("mousedown", (event) => resolve(event.target), { capture: true, once: true }));
  // Asks the test to press a control: reported once it is enabled, visible and in the same place in
  // two frames running. The page can still move it before the pointer arrives (a line of the panel
  // that comes or goes with a decision): the driver then says the press landed beside it and names
  // its new place, and the test presses again.
  const ask = async (name, find) => {
    for (;;) {
      const element = await until(name, () => {
        const found = find();
        return visible(found) ? found : null;
      });
      const before = element.getBoundingClientRect();
      await frames(2);
      const after = element.getBoundingClientRect();
      if (!visible(element) || before.left !== after.left || before.top !== after.top) continue;
      const pressed = nextPress();
      say(`click ${name} ${Math.round(after.left + after.width / 2)} ${Math.round(after.top + after.height / 2)}`);
      const target = await pressed;
      const landed = target instanceof Node && element.contains(target);
      say(`clicked ${name} ${landed ? "on it" : "beside it"}`);
      if (landed) return element;
    }
  };
  // A text field the test types into: asked for like a control, then reported as "<name>-focused"
  // once the press has given it the keyboard, so no typed key is lost before the focus arrives. How
  // many characters it holds is told after every change ("KOVRA-E2E typed <name> <count>", never
  // the text), so that the test presses the next control only once its keys have all arrived: a
  // click can overtake keys still on their way to the page.
  const askField = async (name, find, focusedWhen = (element) => document.activeElement === element) => {
    const element = await ask(name, find);
    await until(name + " to take the keyboard", () => focusedWhen(element));
    if ("value" in element) {
      const told = () => say(`typed ${name} ${element.value.length}`);
      element.addEventListener("input", told);
      told();
    }
    await reached(name + "-focused");
    return element;
  };
  const byText = (selector, text) =>
    [...document.querySelectorAll(selector)].find((element) => element.textContent.trim() === text) ?? null;
  const containing = (selector, text) =>
    [...document.querySelectorAll(selector)].find((element) => element.textContent.includes(text)) ?? null;
  // The newest of them: the chat keeps the answers of the projects walked before.
  const lastContaining = (selector, text) =>
    [...document.querySelectorAll(selector)].findLast((element) => element.textContent.includes(text)) ?? null;

  // ---- what the page shows --------------------------------------------------------------------------

  const panel = () => document.querySelector(".runtime-panel");
  const toolbarButton = (label) =>
    [...(panel()?.querySelectorAll(".runtime-toolbar button") ?? [])].find((button) => button.textContent === label) ??
    null;
  const output = () => panel()?.querySelector(".runtime-output")?.value ?? "";
  const status = () => panel()?.querySelector(".runtime-status")?.textContent ?? "";
  const chip = (step) => panel()?.querySelector(`.runtime-step[data-step="${step}"]`)?.dataset.state ?? "";
  const notes = () => [...(panel()?.querySelectorAll(".runtime-note-line") ?? [])].map((note) => note.textContent);
  const shown = () => ({
    status: status(),
    notes: notes(),
    error: panel()?.querySelector(".chat-error")?.textContent ?? "",
    notices: [...document.querySelectorAll(".notice, .chat-error, .dialog-error, .row-note")].map((n) => n.textContent),
    chips: [...(panel()?.querySelectorAll(".runtime-step") ?? [])].map((c) => c.dataset.step + ":" + c.dataset.state),
    output: output().slice(-3000),
  });
  const report = async (name) => {
    say("shown " + JSON.stringify(shown()));
    await reached(name);
  };
  const fileItem = (path) =>
    [...document.querySelectorAll(".file-item")].find((item) => item.querySelector(".file-path")?.textContent === path) ??
    null;
  const composer = () => document.querySelector('textarea[aria-label="ข้อความถึง Kovra"]');
  const entries = () => [...document.querySelectorAll(".chat-entry")];
  const running = () => toolbarButton("Stop") !== null && !toolbarButton("Stop").disabled;
  // The lines the Python program prints while it runs (its source, quoted in a failure's review, holds
  // the word too, never on a line of its own).
  const ticks = () => (output().match(/^tick$/gm) ?? []).length;

  // ---- shared steps ---------------------------------------------------------------------------------

  const openMenuItem = async (menu, item, name) => {
    await ask("menu-" + name, () => byText(".menu-bar summary", menu));
    await ask(name, () => {
      const found = byText(".menu-bar details[open] .menu-item", item);
      return found && !found.disabled ? found : null;
    });
  };

  // Setting: the origin, then the Kovra key in its native prompt, then (optionally) a provider key.
  const connect = async (withProviderKey) => {
    await openMenuItem("Tools", "Setting", "setting");
    await askField("origin-field", () => document.querySelector(".connection-dialog .origin-field input"));
    await reached("setting-open");
    await ask("connection-save", () => document.querySelector(".connection-dialog .connection-save"));
    const keyButton = () => byText(".connection-dialog .credential-row button", "ตั้ง key");
    await until("the stored origin", () => keyButton() && !keyButton().disabled && document.querySelector(".connection-dialog .connection-save")?.disabled);
    await reached("origin-saved");
    await ask("kovra-key", keyButton);
    await until("the stored Kovra key", () => containing(".connection-dialog .credential-row", "ตั้งค่าแล้ว"));
    await reached("kovra-key-saved");
    if (withProviderKey) {
      const row = () => document.querySelector(".connection-dialog .provider-credential-row");
      await askField("provider-key", () => row()?.querySelector('input[type="password"]'));
      await ask("provider-save", () => byText(".connection-dialog .provider-credential-row button", "บันทึก"));
      await until("the stored provider key", () => row()?.querySelector(".row-note")?.textContent === "บันทึก API key แล้ว");
      await reached("provider-key-saved");
    }
    await ask("setting-close", () => document.querySelector('.connection-dialog button[aria-label="ปิดการตั้งค่า"]'));
    await until("the Setting dialog closed", () => !document.querySelector(".connection-dialog"));
  };

  // The runtime panel, opened from Tools when it is not shown; the test learns which ("panel open" or
  // "panel closed").
  const openPanel = async () => {
    if (panel() && panel().offsetParent !== null) {
      say("panel open");
      return;
    }
    say("panel closed");
    await openMenuItem("Tools", "Terminal / Output", "terminal");
    await until("the runtime panel", () => panel() && panel().offsetParent !== null);
  };

  // One press of a control that starts a Run, followed until `done` holds; the test answers the
  // native question when the Run asks one, and learns how the press went ("KOVRA-E2E pressed <name>
  // done"). The desktop refuses a Run whose runtime facts, collected again before it starts, differ
  // from those the service planned from (on a busy machine a tool probe may run out of time once and
  // give another answer); the refusal asks the user to check again, so the test is asked to press
  // again ("KOVRA-E2E pressed <name> again"), the control `again` names where it is another. A Run
  // refused five times running is a fault, not a busy machine.
  const kFactsChanged = [
    "Runtime facts เปลี่ยนหลังยืนยัน กรุณาตรวจอีกครั้ง", // one action, after its question
    "Runtime facts เปลี่ยน หยุดลำดับอัตโนมัติ", // the Build → Test → Run sequence
  ];
  const panelError = () => panel()?.querySelector(".chat-error")?.textContent ?? "";
  const refusedAsChanged = () => !running() && kFactsChanged.includes(panelError());
  const pressFollowed = async (name, find, what, done, again = { name, find }) => {
    for (let presses = 1; ; presses += 1) {
      await ask(name, find);
      // A refusal still shown is the last press's: the next Run clears it.
      await until(what + " to begin", () => !kFactsChanged.includes(panelError()));
      const outcome = await until(what, () => (refusedAsChanged() ? "again" : done() ? "done" : null));
      if (outcome === "again" && presses === 5) throw new Error(`${what}: refused ${presses} times · ${panelError()}`);
      say(`pressed ${name} ${outcome}`);
      if (outcome === "done") return;
      ({ name, find } = again);
    }
  };
  const press = (label, step, name, done) =>
    pressFollowed(name, () => toolbarButton(label), name, () => {
      const started = running() || chip(step) === "error" || chip(step) === "success";
      return started && done();
    });
  const settled = (step) => () =>
    !running() && (chip(step) === "success" || chip(step) === "error") && toolbarButton("Build");

  // ---- the panels on a laptop's screen ---------------------------------------------------------------

  // With the Terminal / Output panel open, every control of it and the whole Token Usage panel are
  // seen without scrolling anything: each lies inside the window and inside every box that clips it,
  // and nothing covers its centre. The output shows at least kOutputLines lines. The driver tells
  // what is out of sight ("KOVRA-E2E fit <name> <list>"; "[]" when nothing is).
  const kOutputLines = 8;
  const outOfSight = window.kovraE2E.outOfSight;
  const reportFit = (name) => {
    const controls = [...(panel()?.querySelectorAll("button, input, textarea") ?? [])].filter((c) => !c.closest("[role=dialog]"));
    const parts = [
      [".developer-panel-toggle", document.querySelector(".developer-panel-toggle")],
      ...controls.map((c) => [`${c.localName} ${c.className} ${c.textContent}`.replace(/ +/g, " "), c]),
      ...[".runtime-steps", ".runtime-status", ".runtime-footer"].map((selector) => [selector, panel()?.querySelector(selector)]),
      ...[...(document.querySelector(".usage-panel")?.children ?? [])].map((part) => [
        "usage " + (part.querySelector("h3") ?? part).textContent.trim().slice(0, 24),
        part,
      ]),
    ];
    const out = parts.map(([what, element]) => [what, element ? outOfSight(element) : "missing"]).filter(([, why]) => why);
    const area = panel()?.querySelector(".runtime-output");
    if (area) {
      const style = getComputedStyle(area);
      const line = parseFloat(style.lineHeight) || 1.2 * parseFloat(style.fontSize);
      const lines = Math.floor((area.clientHeight - parseFloat(style.paddingTop) - parseFloat(style.paddingBottom)) / line);
      if (lines < kOutputLines) out.push([".runtime-output", `${lines} lines`]);
    }
    say(`fit ${name} ${JSON.stringify(out.map(([what, why]) => `${what}: ${why}`))}`);
  };

  // ---- the projects ----------------------------------------------------------------------------------

  // What each kind's walk opens, asks the chat to change, runs and breaks. `endless`: the program
  // runs until it is stopped (the Python one prints ticks).
  const kKinds = {
    python: { firstFile: "app.py", changed: "app.py", program: "app.py", endless: true },
    node: { firstFile: "package.json", changed: "src/main.js", program: "src/main.js", ran: "hello Node" },
    rust: { firstFile: "Cargo.toml", changed: "src/main.rs", program: "src/main.rs", ran: "hello Rust", tools: true },
    site: { firstFile: "index.html", changed: "css/style.css", web: true },
    cpp: { firstFile: "src/add.cpp", program: "src/add.cpp", compiled: true, before: "2 + 3 = -1", after: "2 + 3 = 5" },
    requirements: { firstFile: "requirements.txt", install: true },
    // Only broken and repaired: its Run builds first, and tsc's Build is what fails.
    typescript: { firstFile: "tsconfig.json", program: "src/index.ts", ran: "hello TypeScript", repairOnly: true, fails: "build" },
  };

  // The model: the chat's model list, its entry counted among the choices from the top (the disabled
  // "เลือกโมเดล" is not one: the keys pass over it).
  const chooseModel = async () => {
    const modelList = () => document.querySelector('select[aria-label="เลือกโมเดล"]');
    const target = "claude";
    const list = await until("the model list", () => (visible(modelList()) ? modelList() : null));
    const choices = [...list.options].filter((option) => !option.disabled);
    const wanted = choices.findIndex((option) => option.value === target);
    say("model-steps " + wanted + " " + choices[wanted].textContent);
    await ask("model-list", modelList);
    await until("the chosen model", () => modelList()?.value === target);
    await until("the confirmed model", () => !modelList().disabled);
    await reached("model-chosen");
  };

  // The project is open once its files are listed in place of the last project's (two projects of a
  // walk may share a file's path).
  const openProject = async (k, firstFile) => {
    const listed = () => [...document.querySelectorAll(".file-item .file-path")].map((path) => path.textContent).join("\n");
    const before = listed();
    await ask(k + "-open-project", () => document.querySelector(".project-space .open-project"));
    await until("the project's files", () => fileItem(firstFile) && listed() !== before);
    await reached(k + "-project-open");
  };

  // A chat turn that changes one file: the message, the streamed answer, the plan's diff and Apply.
  const changeByChat = async (k, path) => {
    await ask(k + "-chat-tab", () =>
      [...document.querySelectorAll(".tab-strip [role=tab]")].find((tab) => tab.textContent.includes("Agent Chat")),
    );
    const before = entries().length;
    await askField(k + "-composer", () => (composer() && composer().offsetParent !== null ? composer() : null));
    await until("the turn's progress or answer", () => document.querySelector(".cancel-chat") || entries().length > before + 1);
    await reached(k + "-sent");
    const answer = "Kovra อ่าน " + path + " แล้ว";
    await until("the streamed answer", () => lastContaining(".chat-entry .entry-text", answer));
    await ask(k + "-plan", () => lastContaining(".chat-entry", answer)?.querySelector(".proposal-actions .proposal-preview"));
    await until("the plan's diff", () =>
      document.querySelector(".plan-dialog .plan-files") && !document.querySelector(".plan-dialog .plan-diff-loading"),
    );
    await frames(10);
    await reached(k + "-plan-diff");
    await ask(k + "-plan-apply", () => document.querySelector(".plan-dialog .connection-save"));
    await until("the written plan", () => document.querySelector(".plan-dialog")?.textContent.includes("เขียนสำเร็จ"));
    await reached(k + "-applied");
    await ask(k + "-plan-back", () => byText(".plan-dialog button", "กลับไปแชท"));
    await until("the chat again", () => !document.querySelector(".plan-dialog"));
  };

  const buildTestRun = async (k, kind) => {
    await openPanel();
    if (kind.tools) {
      await ask(k + "-check-tools", () => toolbarButton("ตรวจเครื่องมือ"));
      await until("the tools dialog", () => containing("[role=dialog]", "ชนิดโปรเจกต์"));
      await report(k + "-tools");
      await ask(k + "-tools-close", () =>
        [...document.querySelectorAll("[role=dialog] button")].find((b) => b.textContent === "ปิด" || b.textContent === "ยกเลิก"),
      );
      await until("the tools dialog closed", () => !containing("[role=dialog]", "ชนิดโปรเจกต์"));
    }
    await until("Build to be offered", () => toolbarButton("Build") && !toolbarButton("Build").disabled);
    reportFit(k + "-ready");
    await reached(k + "-ready");
    await press("Build", "build", k + "-build", settled("build"));
    await report(k + "-built");
    await press("Test", "test", k + "-test", settled("test"));
    await report(k + "-tested");
    if (!kind.endless) {
      await press("Run", "run", k + "-run", () => !running() && output().includes(kind.ran) && chip("run") === "success");
      reportFit(k + "-ran");
      await report(k + "-ran");
      return;
    }
    await press("Run", "run", k + "-run", () => running() && chip("run") === "running" && ticks() >= 2);
    reportFit(k + "-running");
    await report(k + "-running");
    await stop(k);
  };

  // A Python project with a requirements.txt whose private venv is not made yet: Test first opens the
  // requirements dialog with the install offer. The install is confirmed in its native question; once
  // the venv is ready the press goes on by itself with Build (the project is not built yet) and then
  // the Test it was for, each confirmed in its own question, until the test passes. A Build or Test the
  // desktop refused after the install is pressed again from the toolbar.
  const installAndTest = async (k) => {
    await openPanel();
    await until("Test to be offered", () => toolbarButton("Test") && !toolbarButton("Test").disabled);
    await reached(k + "-ready");
    const installButton = () => byText(".requirements-dialog button", "ติดตั้ง dependencies อัตโนมัติ");
    await ask(k + "-test", () => toolbarButton("Test"));
    await until("the install offer", () => visible(installButton()));
    await report(k + "-install-offer");
    await pressFollowed(
      k + "-install",
      installButton,
      "the installed dependencies and the passing test",
      () => !document.querySelector(".requirements-dialog") && settled("test")() && chip("test") === "success" && output().includes("Ran 1 test"),
      { name: k + "-test-again", find: () => toolbarButton("Test") },
    );
    await report(k + "-tested");
  };

  // The stopped status holds only until the panel's next decision replaces it (a few milliseconds on
  // a quick machine), so it is caught as it appears.
  const stop = async (k) => {
    const stoppedShown = window.kovraE2E.seenWhileWatching(panel(), () => status().startsWith("หยุด Runtime แล้ว"));
    await ask(k + "-stop", () => toolbarButton("Stop"));
    await until("the stopped run", () => stoppedShown() && !running());
    stoppedShown.stop();
    await report(k + "-stopped");
  };

  // The desktop of this walk has no browser (the test says so), so the panel says the page is ready
  // but could not be opened and offers "เปิดหน้าเว็บ" to try again: that button, as first drawn, must
  // stand in sight ("KOVRA-E2E fit <k>-retry <list>"). It is drawn for a moment only, until the
  // page's check replaces it, so it is measured as it appears.
  const openWeb = async (k) => {
    await openPanel();
    const address = () => panel()?.querySelector(".runtime-preview .preview-url")?.textContent;
    let retry = null;
    const retryButton = () =>
      containing(".runtime-preview", "เปิดเบราว์เซอร์ไม่สำเร็จ") && toolbarButton("เปิดหน้าเว็บ");
    const seen = window.kovraE2E.seenWhileWatching(panel(), () => {
      const button = retryButton();
      if (button && retry === null) retry = { url: address(), out: outOfSight(button) };
      return Boolean(button);
    });
    await pressFollowed(k + "-open-web", () => toolbarButton("เปิดเว็บ"), "the page's address and its retry", () => retry !== null);
    seen.stop();
    say(k + "-preview-url " + retry.url);
    say(`fit ${k}-retry ${JSON.stringify(retry.out ? ["เปิดหน้าเว็บ: " + retry.out] : [])}`);
    reportFit(k + "-open");
    await report(k + "-open");
  };

  // The user breaks the program on purpose in the editor (a name it never defines) and saves it; the
  // failed Run is handed to the chat for repair; the repair applied and its source check passed, the
  // panel runs Build → Test → Run by itself (pressed again from the chat's Auto Build/Test/Run when
  // the desktop refused the sequence) until the repaired Run passes.
  // The program opened in the editor, which the test then edits and saves with the keyboard; `saved`
  // is the state reached once the edit is saved.
  // `cancelFirstSave`: the first save waits for another window's write into the project, and the
  // user cancels it (the draft stays) before saving again.
  const editAndSave = async (k, program, saved, cancelFirstSave = false) => {
    await ask(k + "-program-file", () => fileItem(program));
    const editorInput = () => {
      const area = document.querySelector(".editor-host .monaco-editor textarea");
      return area && area.offsetParent !== null ? area : null;
    };
    await until("the program in the editor", () =>
      editorInput() && document.querySelector(`.document-tab.selected .tab-label[title="${program}"]`),
    );
    await askField(
      k + "-editor",
      () => document.querySelector(".editor-host .monaco-editor .view-lines"),
      () => document.activeElement?.closest(".editor-host .monaco-editor") != null,
    );
    const dirty = () => document.querySelector(".document-tab.selected .draft-dot") !== null;
    await until("the edit", dirty);
    if (cancelFirstSave) {
      await ask(k + "-save-cancel", () => byText(".notice-save button", "ยกเลิก Save"));
      const cancelled = () => [...document.querySelectorAll(".notice-status")].some((n) => n.textContent.includes("ยกเลิก Save แล้ว"));
      await until("the cancelled save", () => cancelled() && dirty() && !document.querySelector(".notice-save"));
      await report(k + "-save-cancelled");
    }
    await until("the saved edit", () => !dirty());
    await reached(saved);
  };

  // A compiled program built and run as it was, then mended in the editor and saved: Run builds the
  // saved files first and runs what it built. The panel's words before and after each step are
  // reported for the test to read.
  const runAfterEdit = async (k, kind) => {
    // After each run the panel asks for a fresh decision; its words are read once it has come (Run
    // is offered again).
    const decided = () => toolbarButton("Run") && !toolbarButton("Run").disabled;
    await openPanel();
    await until("Build to be offered", () => toolbarButton("Build") && !toolbarButton("Build").disabled);
    await report(k + "-ready");
    await press("Build", "build", k + "-build", () => settled("build")() && decided());
    await report(k + "-built");
    await press("Run", "run", k + "-run", () => settled("run")() && decided() && output().includes(kind.before));
    await report(k + "-ran");
    await editAndSave(k, kind.program, k + "-mended", true);
    await openPanel();
    // The decision on the saved files: their Build is not done yet.
    await until("Run to be offered for the saved files", () => chip("build") === "idle" && toolbarButton("Run") && !toolbarButton("Run").disabled);
    await report(k + "-edited");
    await press("Run", "run", k + "-run-edited", () => settled("run")() && decided() && chip("run") === "success" && output().includes(kind.after));
    await report(k + "-ran-again");
  };

  const breakAndRepair = async (k, kind) => {
    await editAndSave(k, kind.program, k + "-broken");
    await openPanel();
    await until("Run to be offered", () => toolbarButton("Run") && !toolbarButton("Run").disabled);
    // The failed Run (or the Build it starts with, `fails`) is handed to the chat for repair: the
    // fix-error dialog asks for the model.
    await press("Run", kind.fails ?? "run", k + "-run-broken", () => document.querySelector(".fix-error-dialog"));
    await report(k + "-fix-error");
    await ask(k + "-fix-error-ok", () => byText(".fix-error-dialog button", "OK"));
    const answer = "Kovra อ่าน Error แล้ว · " + kind.program;
    await until("the repair's answer", () => lastContaining(".chat-entry .entry-text", answer));
    const repaired = kind.endless
      ? () => running() && chip("run") === "running" && ticks() >= 2
      : () => !running() && chip("run") === "success" && output().includes(kind.ran);
    await pressFollowed(
      k + "-repair-apply",
      () => lastContaining(".chat-entry", answer)?.querySelector(".proposal-actions .proposal-apply") ?? null,
      "the repaired run",
      repaired,
      { name: k + "-rerun", find: () => document.querySelector(".composer-auto-runtime") },
    );
    await report(k + "-repaired");
  };

  const walkProjects = async (kinds) => {
    await connect(true);
    await chooseModel();
    for (const [index, k] of kinds.entries()) {
      const kind = kKinds[k];
      await openProject(k, kind.firstFile);
      if (kind.install) {
        await installAndTest(k);
        continue;
      }
      if (kind.compiled) {
        await runAfterEdit(k, kind);
        continue;
      }
      if (kind.repairOnly) {
        await breakAndRepair(k, kind);
        continue;
      }
      await changeByChat(k, kind.changed);
      if (kind.web) {
        await openWeb(k);
        continue;
      }
      await buildTestRun(k, kind);
      await breakAndRepair(k, kind);
      // A repaired program that runs until stopped is stopped before the next project; the last one
      // still runs when the window closes.
      if (kind.endless && index + 1 < kinds.length) await stop(k + "-repaired");
    }
    await until("the exit question", () => document.querySelector(".exit-dialog"));
    await reached("exit-question");
  };

  const run = async () => {
    await until("the open-project button", () => document.querySelector(".project-space .open-project:not([disabled])"));
    await until("the frame's regions", () => document.querySelector(".workspace") && document.querySelector(".usage-panel"));
    await reached("empty");
    await walkProjects(await walkChosen());
  };
  const start = () => run().catch((error) => problem("driver: " + error.message));
  if (document.readyState === "loading") document.addEventListener("DOMContentLoaded", start);
  else start();
})();
