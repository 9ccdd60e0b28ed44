// The start-up benchmark's driver inside the real page: opens the project the folder dialog
// answers with, then its file src/app.py; reports how long the editor took to show
// it after the click ("KOVRA-E2E editor shown <n> ms after the click", two animation frames after
// it appeared) and then "KOVRA-E2E state document-open".
(() => {
  const say = (text) => console.log("KOVRA-E2E " + text);
  const until = async (what, found, limitMs = 60000, everyMs = 50) => {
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
  const run = async () => {
    const open = await until("the open-project button", () =>
      document.querySelector(".project-space .open-project:not([disabled])"),
    );
    open.click();
    const file = await until("the project's file", () => fileItem("src/app.py"));
    const clicked = performance.now();
    file.click();
    await until("the editor", () => document.querySelector(".editor-host .monaco-editor .view-lines"), 60000, 5);
    await new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve)));
    say("editor shown " + Math.round(performance.now() - clicked) + " ms after the click");
    say("state document-open");
  };
  const start = () => run().catch((error) => say("problem driver: " + error.message));
  if (document.readyState === "loading") document.addEventListener("DOMContentLoaded", start);
  else start();
})();
