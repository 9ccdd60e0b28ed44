/*
 * Builds the script that gives the page its end of the bridge, with the token, the size limit and
 * the refusal text filled in as JSON values. Calls leave through the WebKit message handler with
 * the token in front, and their promises wait in a map under an id until a reply entry settles
 * them. Replies, callback values and events come back in batches through _b, which hands each
 * entry on by its leading number; kind 3 also posts back whether a listener took the event. Pieces
 * of long strings must arrive through _s and _t before the kind 4 entry that refers to them,
 * because that entry uses up the collected list and empties it.
 */
#include "platform/shell/transport.hpp"

#include "core/json.hpp"
#include "platform/shell/bridge_message.hpp"

namespace kovra::platform::shell {
namespace {

// User scripts are not subject to the page's content-security policy, so the page itself needs no
// inline script. The placeholders are replaced by JSON values.
constexpr std::string_view kScript = R"JS((() => {
  if (window.__KOVRA_IPC__) return;
  const handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.kovra;
  if (!handler) return;
  const TOKEN = @TOKEN@;
  const LIMIT = @LIMIT@;
  const TOO_LARGE = @TOO_LARGE@;
  let next = 1;
  const pending = new Map();
  const callbacks = new Map();
  const listeners = new Map();
  // The long strings of the next long entry, and the pieces of the one that is coming.
  let longStrings = [];
  let longString = "";
  // A long entry's value with its placeholders (U+0000 and a string's number) replaced by the
  // strings; a string that starts with U+0000 had one more put in front of it.
  const fill = (value, strings) => {
    if (typeof value === "string") {
      if (value.charCodeAt(0) !== 0) return value;
      return value.charCodeAt(1) === 0 ? value.slice(1) : strings[Number(value.slice(1))];
    }
    if (typeof value !== "object" || value === null) return value;
    for (const key of Object.keys(value)) value[key] = fill(value[key], strings);
    return value;
  };
  const ipc = {
    invoke(cmd, args) {
      return new Promise((resolve, reject) => {
        const id = next++;
        const name = String(cmd);
        let text;
        try {
          text = JSON.stringify(args === undefined ? {} : args);
        } catch (e) {
          reject(String(e));
          return;
        }
        if (typeof text !== "string") text = "null";
        if (text.length > LIMIT) {
          reject(TOO_LARGE[0] + name + TOO_LARGE[1]);
          return;
        }
        pending.set(id, { resolve, reject });
        try {
          handler.postMessage([TOKEN, "c", id, name, text]);
        } catch (e) {
          pending.delete(id);
          reject(String(e));
        }
      });
    },
    callback(fn) { const id = next++; callbacks.set(id, fn); return id; },
    dropCallback(id) { callbacks.delete(id); },
    listen(event, fn) {
      let set = listeners.get(event);
      if (!set) { set = new Set(); listeners.set(event, set); }
      const entry = (e) => fn(e);
      set.add(entry);
      return () => { set.delete(entry); };
    },
    _r(id, ok, value) {
      const p = pending.get(id);
      if (!p) return;
      pending.delete(id);
      if (ok) p.resolve(value); else p.reject(value);
    },
    _c(id, raw) { const fn = callbacks.get(id); if (fn) { try { fn(raw); } catch (e) { console.error(e); } } },
    // A batch of entries; [4,entry] is a long entry whose long strings came ahead in pieces.
    _b(entries) {
      for (let e of entries) {
        if (e[0] === 4) {
          e = fill(e[1], longStrings);
          longStrings = [];
        }
        if (e[0] === 0) ipc._r(e[1], e[2], e[3]);
        else if (e[0] === 1) ipc._c(e[1], e[2]);
        else if (e[0] === 2) ipc._e(e[1], e[2]);
        else handler.postMessage([TOKEN, "r", e[3], ipc._e(e[1], e[2])]);
      }
    },
    // A piece of a long string, and its last piece.
    _s(piece) { longString += piece; },
    _t(piece) { longStrings.push(longString + piece); longString = ""; },
    // Hands an event to its listeners; true when there was one.
    _e(event, payload) {
      const set = listeners.get(event);
      if (!set || set.size === 0) return false;
      for (const fn of [...set]) { try { fn({ event, payload }); } catch (e) { console.error(e); } }
      return true;
    },
  };
  Object.freeze(ipc);
  Object.defineProperty(window, "__KOVRA_IPC__", { value: ipc, writable: false, configurable: false });
})();)JS";

// Fills the first occurrence only, so each placeholder must stand exactly once in the template. A
// placeholder that is absent makes find return npos, and std::string::replace then throws
// std::out_of_range.
void replace(std::string& text, std::string_view placeholder, const std::string& value) {
  text.replace(text.find(placeholder), placeholder.size(), value);
}

}  // namespace

std::string transport_script(std::string_view token, std::size_t max_bytes) {
  std::string script(kScript);
  // The refusal text around the command's name, as the shell writes it.
  const std::string marker = "\x01";
  // The command's name is known only in the page, so the text is made with a marker in its place
  // and cut there. With "A\x01B" the cut is at 1 and the parts are "A" and "B", which the script
  // joins around the real name.
  const std::string whole = too_large_text(marker, max_bytes);
  const auto at = whole.find(marker);
  core::Json parts = core::Json::array({whole.substr(0, at), whole.substr(at + marker.size())});
  // Dumping as JSON adds the quotes and escapes, so the token lands in the script as a complete
  // string literal.
  replace(script, "@TOKEN@", core::Json(std::string(token)).dump());
  // Goes in as a bare number. The script compares it with the length in UTF-16 units, refusing
  // only what is longer: with 1000, a text of 1000 units is posted and one of 1001 is rejected
  // before it gets a pending entry.
  replace(script, "@LIMIT@", std::to_string(max_bytes));
  replace(script, "@TOO_LARGE@", parts.dump());
  return script;
}

}  // namespace kovra::platform::shell
