// The drop test's driver inside the real page: once the frame is up it listens to the
// "chat-evidence-update" event as the chat box does, and reports what it hears on the console as
// "KOVRA-E2E state ..." lines; script errors and policy reports are "KOVRA-E2E problem ..." lines.
(() => {
  const say = (text) => console.log("KOVRA-E2E " + text);
  const problem = (text) => say("problem " + text);
  window.addEventListener("error", (event) => problem("script error: " + event.message));
  window.addEventListener("unhandledrejection", (event) => problem("unhandled rejection: " + String(event.reason)));
  document.addEventListener("securitypolicyviolation", (event) =>
    problem("policy violation: " + event.violatedDirective + " " + event.blockedURI),
  );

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
