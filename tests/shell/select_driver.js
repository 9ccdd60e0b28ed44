// The screen-fit test's driver inside the real page. It reports how the page fits the window and
// where the drop-down lists are, so the test can open them with the real pointer and choose with
// the real keyboard, and reports each choice the page receives: "KOVRA-E2E <what>" on the console.
(() => {
  const say = (text) => console.log("KOVRA-E2E " + text);
  window.addEventListener("error", (event) => say("problem script error: " + event.message));
  const rendered = () => new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve)));
  // What the page shows, for a wait that gave up: its lists and the start of its text.
  const shown = () => {
    const lists = [...document.querySelectorAll("select")].map(
      (select) => `${select.getAttribute("aria-label") || "?"}${select.disabled ? " (off)" : ""}`,
    );
    const text = (document.body ? document.body.innerText : "").replace(/\s+/g, " ").slice(0, 400);
    return `lists [${lists.join(", ")}] text "${text}"`;
  };
  // A wait gives up after two minutes (a busy machine may take one to show the page), saying what it
  // waited for and what the page shows; the test (screen_fit_test.cpp) then ends at once.
  const until = async (what, found) => {
    const end = Date.now() + 120000;
    for (;;) {
      const value = found();
      if (value) return value;
      if (Date.now() > end) throw new Error("gave up waiting for " + what + " · " + shown());
      await new Promise((resolve) => setTimeout(resolve, 50));
    }
  };
  const inView = (element) => {
    const box = element.getBoundingClientRect();
    return box.width > 0 && box.left >= 0 && box.top >= 0 && box.right <= window.innerWidth && box.bottom <= window.innerHeight;
  };
  // Asks the test to click the middle of a select, and reports the value the page takes from it.
  const offer = async (name, select) => {
    select.addEventListener("change", () => say(`chose ${name} [${select.value}]`));
    await rendered();
    const box = select.getBoundingClientRect();
    say(`${name} ${inView(select) ? "in view" : "out of view"}`);
    say(`last ${name} [${select.options[select.options.length - 1].value}]`);
    say(`choices ${name} ${[...select.options].filter((option) => !option.disabled).length}`);
    say(`click ${name} ${Math.round(box.left + box.width / 2)} ${Math.round(box.top + box.height / 2)}`);
  };

  const run = async () => {
    await until("the frame", () => document.querySelector(".workspace") && document.querySelector(".usage-panel"));
    await rendered();
    const root = document.documentElement;
    say(`viewport ${window.innerWidth}x${window.innerHeight}`);
    say(`page ${root.scrollWidth <= window.innerWidth && root.scrollHeight <= window.innerHeight ? "fits" : "overflows"}`);

    // The chat's model list, at the foot of the window.
    await offer("model", await until("the model list", () => document.querySelector('select[aria-label="เลือกโมเดล"]:not([disabled])')));

    // Choosing a model without its key opens Setting; its last provider row is the lowest list there.
    const row = await until("the Setting dialog", () => {
      const rows = document.querySelectorAll(".connection-dialog .provider-credential-row select:not([disabled])");
      return rows.length > 0 ? rows[rows.length - 1] : null;
    });
    row.scrollIntoView({ block: "nearest" });
    await offer("provider", row);
  };
  const start = () => run().catch((error) => say("problem driver: " + error.message));
  if (document.readyState === "loading") document.addEventListener("DOMContentLoaded", start);
  else start();
})();
