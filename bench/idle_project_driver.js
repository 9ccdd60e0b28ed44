// The idle window benchmark's driver inside the real page: opens the project the folder dialog
// answers with, waits until its files are listed, and says "KOVRA-E2E state project-open"; from then
// on the page only rescans the project every 2 seconds, as it does for a user who leaves the window
// open. A runtime panel that refuses every step would make the rescans judge less than a press does,
// so it is reported as a problem.
(() => {
  const { say, reached, reportProblems, waiter } = window.kovraE2E;
  reportProblems();
  const until = waiter(180000);
  const listed = (path) =>
    [...document.querySelectorAll(".file-item")].some((item) => item.querySelector(".file-path")?.textContent === path);
  const run = async () => {
    const open = await until("the open-project button", () =>
      document.querySelector(".project-space .open-project:not([disabled])"),
    );
    open.click();
    await until("the project's files", () => listed("CMakeLists.txt"));
    if (document.querySelector(".runtime-panel.steps-refused")) say("problem the panel refuses the project's steps");
    await reached("project-open");
  };
  const start = () => run().catch((error) => say("problem driver: " + error.message));
  if (document.readyState === "loading") document.addEventListener("DOMContentLoaded", start);
  else start();
})();
