// The drop test's driver inside the real page: once the frame is up it listens to the
// "chat-evidence-update" event as the chat box does, and reports what it hears on the console as
// "KOVRA-E2E state ..." lines; script errors, console errors and policy reports are "KOVRA-E2E
// problem ..." lines.
(() => {
  const { say } = window.kovraE2E;
  window.kovraE2E.reportProblems();

  const start = () => {
    const transport = window.__KOVRA_IPC__;
    if (!transport || !document.querySelector(".workspace")) {
      setTimeout(start, 50);
      return;
    }
    transport.listen("chat-evidence-update", ({ payload }) => {
      if (payload.loading === true) say("state drop-loading");
      else if (payload.selected) {
        const items = payload.selected.evidence.items;
        say("state attached " + items.map((item) => item.path + ":" + item.mimeType + ":" + item.bytes).join(","));
      } else say("state drop-error " + payload.error);
    });
    say("state ready");
  };
  if (document.readyState === "loading") document.addEventListener("DOMContentLoaded", start);
  else start();
})();
