// The close tests' driver inside the real page: it only reports, on the console, each time the
// page has loaded and drawn its frame ("KOVRA-E2E state loaded", again after every reload, with
// "session-kept" when the page's session storage outlived the page before it, as the notice of
// lost drafts relies on) and when the page's exit question is shown ("KOVRA-E2E state
// exit-question").
(() => {
  const say = (text) => console.log("KOVRA-E2E " + text);
  const when = (found, then) => {
    const look = () => (found() ? then() : setTimeout(look, 50));
    look();
  };
  const start = () => {
    when(
      () => document.querySelector(".workspace"),
      () => {
        const kept = sessionStorage.getItem("kovra.e2e.loaded") === "1";
        sessionStorage.setItem("kovra.e2e.loaded", "1");
        say("state loaded" + (kept ? " session-kept" : ""));
      },
    );
    when(
      () => document.querySelector(".exit-dialog"),
      () => say("state exit-question"),
    );
  };
  if (document.readyState === "loading") document.addEventListener("DOMContentLoaded", start);
  else start();
})();
