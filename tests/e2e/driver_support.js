// What the end-to-end drivers share, run in the page before the driver itself (see
// desktop_under_test.cpp): `window.kovraE2E` with
//   say(text)              a "KOVRA-E2E <text>" line on the console, which the test reads
//   frames(n)              resolves after n animation frames
//   reached(name)          "KOVRA-E2E state <name>" once the page has rendered it (two frames later)
//   reportProblems()       script errors, unhandled rejections, console errors and policy reports
//                          become "KOVRA-E2E problem ..." lines, which fail the test
//   goAheadOnF9()          the test's go-ahead: returns a function whose promise resolves at the next
//                          F9 on the real keyboard (the key is kept from the page)
//   seenWhileWatching(root, found)
//                          watches `root` from now on and returns a function telling whether
//                          found() was ever true after one of its changes: for a state the page
//                          shows only for a moment (call the function's `stop` when done)
//   waiter(limitMs, describe)
//                          an until(what, found[, limitMs]) that polls found() every 50 ms and gives
//                          up after limitMs with "gave up waiting for <what>", followed by
//                          " · " + describe() when a describe function is given
(() => {
  const say = (text) => console.log("KOVRA-E2E " + text);
  const problem = (text) => say("problem " + text);
  const frames = (count) =>
    new Promise((resolve) => {
      const step = (left) => (left === 0 ? resolve() : requestAnimationFrame(() => step(left - 1)));
      step(count);
    });
  const reached = (name) => frames(2).then(() => say("state " + name));

  const reportProblems = () => {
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
  };

  const goAheadOnF9 = () => {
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
    return () => new Promise((resolve) => waiting.push(resolve));
  };

  const seenWhileWatching = (root, found) => {
    let seen = false;
    const watch = new MutationObserver(() => {
      if (found()) seen = true;
    });
    watch.observe(root, { subtree: true, childList: true, characterData: true });
    const wasSeen = () => seen;
    wasSeen.stop = () => watch.disconnect();
    return wasSeen;
  };

  const waiter =
    (defaultLimitMs, describe = null) =>
    async (what, found, limitMs = defaultLimitMs) => {
      const end = Date.now() + limitMs;
      for (;;) {
        const value = found();
        if (value) return value;
        if (Date.now() > end) throw new Error("gave up waiting for " + what + (describe ? " · " + describe() : ""));
        await new Promise((resolve) => setTimeout(resolve, 50));
      }
    };

  // Why an element is not wholly in sight (outside the window, cut by a scrolling or clipping
  // ancestor, covered by another element, not drawn at all), or null when it is.
  const outOfSight = (element) => {
    const box = element.getBoundingClientRect();
    if (box.width === 0 || box.height === 0) return "not drawn";
    const inside = (outer) =>
      box.left >= outer.left - 0.5 && box.top >= outer.top - 0.5 && box.right <= outer.right + 0.5 && box.bottom <= outer.bottom + 0.5;
    if (!inside({ left: 0, top: 0, right: window.innerWidth, bottom: window.innerHeight })) return "outside the window";
    for (let up = element.parentElement; up; up = up.parentElement) {
      const style = getComputedStyle(up);
      if ((style.overflowX !== "visible" || style.overflowY !== "visible") && !inside(up.getBoundingClientRect()))
        return "cut by ." + [...up.classList].join(".");
    }
    const hit = document.elementFromPoint(box.left + box.width / 2, box.top + box.height / 2);
    return hit && element.contains(hit) ? null : "covered";
  };

  window.kovraE2E = { say, problem, frames, reached, reportProblems, goAheadOnF9, seenWhileWatching, waiter, outOfSight };
})();
