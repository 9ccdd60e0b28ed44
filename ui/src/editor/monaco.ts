// The application's Monaco set-up, loaded with the editor on first use. Everything is bundled and
// served from the application's own origin: one editor worker for all languages, Monarch syntax files
// loaded on demand, and no language-service workers (they would need their own worker scripts).

import * as monaco from "monaco-editor/editor/editor.api";
import "./monacoContribs";
import "monaco-editor/languages/definitions/rust/register";
import "monaco-editor/languages/definitions/python/register";
import "monaco-editor/languages/definitions/cpp/register";
import "monaco-editor/languages/definitions/java/register";
import "monaco-editor/languages/definitions/html/register";
import "monaco-editor/languages/definitions/css/register";
import "monaco-editor/languages/definitions/markdown/register";
import "monaco-editor/languages/definitions/typescript/register";
import "monaco-editor/languages/definitions/javascript/register";
import EditorWorker from "monaco-editor/editor/editor.worker?worker";

export { languageFor } from "./documents";
export { monaco };
export const { editor, Uri, KeyMod, KeyCode, languages } = monaco;

(globalThis as unknown as { MonacoEnvironment: monaco.Environment }).MonacoEnvironment = {
  // The editor's worker id and label are not needed: one worker script serves every language.
  getWorker: () => new EditorWorker(),
};

languages.register({ id: "toml" });
languages.setMonarchTokensProvider("toml", {
  tokenizer: {
    root: [
      [/#.*/, "comment"],
      [/\[.*?\]/, "type"],
      [/"(?:[^"\\]|\\.)*"/, "string"],
      [/'[^']*'/, "string"],
      [/\b(?:true|false)\b/, "keyword"],
      [/\b\d+(?:\.\d+)?\b/, "number"],
      [/[\w-]+(?=\s*=)/, "key"],
    ],
  },
});

languages.register({ id: "json" });
languages.setMonarchTokensProvider("json", {
  tokenizer: {
    root: [
      [/"(?:[^"\\]|\\.)*"(?=\s*:)/, "key"],
      [/"(?:[^"\\]|\\.)*"/, "string"],
      [/\b(?:true|false|null)\b/, "keyword"],
      [/-?\d+(?:\.\d+)?/, "number"],
    ],
  },
});

editor.defineTheme("kovra-dark", {
  base: "vs-dark",
  inherit: true,
  rules: [
    { token: "comment", foreground: "6D8B80" },
    { token: "string", foreground: "B7D49E" },
    { token: "keyword", foreground: "83CDB6" },
    { token: "key", foreground: "A9BDDB" },
  ],
  colors: {
    "editor.background": "#101417",
    "editor.foreground": "#BDD0C6",
    "editorLineNumber.foreground": "#52655D",
    "editorLineNumber.activeForeground": "#ACCCBA",
    "editor.selectionBackground": "#2F5147",
    "editor.inactiveSelectionBackground": "#233B33",
    "editor.lineHighlightBackground": "#18221F",
    "editorCursor.foreground": "#85DDC0",
    "diffEditor.insertedTextBackground": "#4A99642B",
    "diffEditor.removedTextBackground": "#CB625D25",
  },
});
