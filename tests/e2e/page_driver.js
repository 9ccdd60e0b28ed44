// The end-to-end test's driver inside the real page. It clicks what a user would click, reports
// each state it reaches on the console as "KOVRA-E2E state <name>", and waits for the test's
// F9 key wherever the test must act first (a screenshot, typing, a save, closing the window).
// Script errors, console errors and content-security-policy reports are reported as
// "KOVRA-E2E problem ..." lines, which fail the test.
(() => {
  const { say, problem, reached } = window.kovraE2E;
  window.kovraE2E.reportProblems();

  // The test's go-ahead: F9 on the real keyboard, kept from the page.
  const goAhead = window.kovraE2E.goAheadOnF9();
  const until = window.kovraE2E.waiter(60000);
  const fileItem = (path) =>
    [...document.querySelectorAll(".file-item")].find((item) => item.querySelector(".file-path")?.textContent === path);
  const tabs = () => [...document.querySelectorAll(".document-tab")];
  const selectedTabName = () => document.querySelector(".document-tab.selected .tab-name")?.textContent;
  const selectedTabDirty = () => document.querySelector(".document-tab.selected .draft-dot") !== null;

  const run = async () => {
    const open = await until("the open-project button", () =>
      document.querySelector(".project-space .open-project:not([disabled])"),
    );
    await until("the frame's regions", () => document.querySelector(".workspace") && document.querySelector(".usage-panel"));
    await reached("empty");
    await goAhead();

    // Setting: the test types an origin the native side refuses; its error must be inside the
    // dialog's visible area with the dialog not scrolled.
    (await until("the Tools menu", () =>
      [...document.querySelectorAll(".menu-bar summary")].find((summary) => summary.textContent === "Tools"),
    )).click();
    (await until("the Setting item", () =>
      [...document.querySelectorAll(".menu-bar .menu-item")].find((item) => item.textContent === "Setting" && !item.disabled),
    )).click();
    const originField = await until("the origin field", () =>
      document.querySelector(".connection-dialog .origin-field input:not([disabled])"),
    );
    originField.focus();
    originField.select();
    await reached("origin-field");
    await goAhead();
    (await until("the connection's save button", () =>
      document.querySelector(".connection-dialog .connection-save:not([disabled])"),
    )).click();
    const originError = await until("the origin's error", () => document.getElementById("connection-origin-error"));
    const dialog = document.querySelector(".connection-dialog");
    const dialogBox = dialog.getBoundingClientRect();
    const errorBox = originError.getBoundingClientRect();
    const inView =
      dialog.scrollTop === 0 &&
      errorBox.height > 0 &&
      errorBox.top >= dialogBox.top &&
      errorBox.bottom <= Math.min(dialogBox.bottom, window.innerHeight) &&
      originError.textContent.trim() !== "";
    say(
      `origin error ${inView ? "visible" : "hidden"}: error ${Math.round(errorBox.top)}-${Math.round(errorBox.bottom)},` +
        ` dialog ${Math.round(dialogBox.top)}-${Math.round(dialogBox.bottom)} scrolled ${dialog.scrollTop},` +
        ` window ${window.innerHeight}`,
    );
    await reached("origin-error");
    await goAhead();
    document.querySelector('.connection-dialog button[aria-label="ปิดการตั้งค่า"]').click();
    await until("the Setting dialog closed", () => !document.querySelector(".connection-dialog"));

    open.click();
    await until("the project's files", () => fileItem("README.md") && fileItem("src/app.py"));
    fileItem("src/app.py").click();
    await until("the first tab", () => tabs().length === 1 && selectedTabName() === "app.py");
    fileItem("README.md").click();
    await until("the second tab", () => tabs().length === 2 && selectedTabName() === "README.md");
    const input = await until("the editor's input", () => {
      const area = document.querySelector(".editor-host .monaco-editor textarea");
      return area && area.offsetParent !== null ? area : null;
    });
    input.focus();
    await reached("editing");
    // The test types a name that the file's own word "oopsie" begins with: the editor suggests that
    // word, and the Enter typed next must break the line, as it does in any text.
    await until("the editor's suggestion", () =>
      [...document.querySelectorAll(".suggest-widget.visible .monaco-list-row")].some((row) =>
        row.textContent.includes("oopsie"),
      ),
    );
    await reached("suggesting");

    await until("the unsaved mark", () => selectedTabDirty());
    await reached("unsaved");
    await until("the saved state", () => !selectedTabDirty() && tabs().length === 2);
    await reached("saved");

    // The chat turn. Once the editor is loaded, a click the page makes itself is not a user's
    // gesture, and the editor's clipboard hook logs the page's refusal of it: from here on the test
    // clicks with the real pointer where the driver says.
    const askClick = (name, element) => {
      const box = element.getBoundingClientRect();
      say("click " + name + " " + Math.round(box.left + box.width / 2) + " " + Math.round(box.top + box.height / 2));
    };
    const chatTab = [...document.querySelectorAll(".tab-strip [role=tab]")].find((tab) =>
      tab.textContent.includes("Agent Chat"),
    );
    askClick("chat-tab", chatTab);
    const composer = await until("the composer", () => {
      const area = document.querySelector('textarea[aria-label="ข้อความถึง Kovra"]');
      return area && !area.disabled && area.offsetParent !== null ? area : null;
    });
    composer.focus();
    await reached("chat-ready");
    await until("the turn's progress", () => document.querySelector(".cancel-chat"));
    await reached("progress");
    await until("the streamed answer", () =>
      [...document.querySelectorAll(".chat-entry .entry-text")].some((text) => text.textContent.includes("Kovra อ่าน")),
    );
    const preview = await until("the proposal's actions", () =>
      document.querySelector(".proposal-actions .proposal-preview:not([disabled])"),
    );
    await reached("proposal");
    askClick("plan", preview);
    await until("the plan or its refusal", () =>
      document.querySelector(".plan-dialog .plan-files") || document.querySelector(".plan-dialog .chat-error"),
    );
    await reached("plan");
    const back = () =>
      [...document.querySelectorAll(".plan-dialog button")].find((button) => button.textContent === "กลับไปแชท");
    // The diff opens below the plan's lines and moves the buttons: ask for a click only once it is open.
    await until("the plan's diff", () => !document.querySelector(".plan-dialog .plan-diff-loading"));
    await reached("diff-open");
    const apply = document.querySelector(".plan-dialog .connection-save:not([disabled])");
    if (apply) say("plan offered");
    else say("plan refused: " + (document.querySelector(".plan-dialog .chat-error")?.textContent ?? ""));
    say("plan decided");
    if (apply) {
      askClick("apply", apply);
      await until("the written plan", () => document.querySelector(".plan-dialog")?.textContent.includes("เขียนสำเร็จ"));
      await reached("applied");
    }
    askClick("back", back());
    await until("the chat again", () => !document.querySelector(".plan-dialog"));
    await reached("plan-closed");

    await until("the exit question", () => document.querySelector(".exit-dialog"));
    await reached("exit-question");
  };
  const start = () => run().catch((error) => problem("driver: " + error.message));
  if (document.readyState === "loading") document.addEventListener("DOMContentLoaded", start);
  else start();
})();
