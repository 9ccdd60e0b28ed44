import { describe, expect, it } from "vitest";
import {
  closeDocument,
  documentKey,
  draftUri,
  editDocument,
  isDirty,
  languageFor,
  openDocument,
  type OpenDocument,
} from "./documents";

const file = (path: string, content = `text of ${path}`) => ({ path, content, contentHash: `sha256:${path}` });

function listOf(count: number): readonly OpenDocument[] {
  let list: readonly OpenDocument[] = [];
  for (let i = 0; i < count; i += 1) list = openDocument(list, "p", file(`f${i}`));
  return list;
}

describe("open documents", () => {
  it("holds 24 documents and refuses the 25th without changing the list", () => {
    const full = listOf(24);
    expect(full).toHaveLength(24);
    expect(() => openDocument(full, "p", file("one-more"))).toThrow("เปิดได้ครั้งละ 24 ไฟล์ กรุณาปิดแท็บก่อน");
    expect(full).toHaveLength(24);
  });

  it("returns the same list when the document is already open, even when full", () => {
    const full = listOf(24);
    expect(openDocument(full, "p", file("f3", "other text"))).toBe(full);
  });

  it("opens a file past the save limit read-only, counting UTF-8 bytes as the native save does", () => {
    const cases: { name: string; content: string; tooLarge: boolean }[] = [
      { name: "exactly the limit in ASCII", content: "a".repeat(1_500_000), tooLarge: false },
      { name: "one byte more", content: "a".repeat(1_500_001), tooLarge: true },
      { name: "a 1.6 MB file", content: "a".repeat(1_600_000), tooLarge: true },
      // 500,001 Thai letters are 500,001 UTF-16 units but 1,500,003 UTF-8 bytes.
      { name: "Thai text past the limit in bytes only", content: "ก".repeat(500_001), tooLarge: true },
      { name: "Thai text at the limit", content: "ก".repeat(500_000), tooLarge: false },
    ];
    for (const c of cases) {
      const [document] = openDocument([], "p", file("big.txt", c.content));
      expect(document.tooLargeToSave, c.name).toBe(c.tooLarge);
    }
  });

  it("keys documents by project and path", () => {
    const list = openDocument(openDocument([], "p1", file("a")), "p2", file("a"));
    expect(list.map((document) => document.key)).toEqual([documentKey("p1", "a"), documentKey("p2", "a")]);
    expect(documentKey("p1", "a")).toBe("p1\u0000a");
  });

  it("redraws nothing for an edit that changes nothing", () => {
    const list = listOf(2);
    expect(editDocument(list, list[0].key, list[0].content)).toBe(list);
    expect(editDocument(list, "missing", "x")).toBe(list);
    const edited = editDocument(list, list[0].key, "draft");
    expect(edited).not.toBe(list);
    expect(isDirty(edited[0])).toBe(true);
    expect(edited[1]).toBe(list[1]);
  });

  it("closes a dirty document only when forced", () => {
    const list = editDocument(listOf(2), documentKey("p", "f0"), "draft");
    expect(() => closeDocument(list, list[0].key, false)).toThrow("ร่างยังไม่บันทึก ต้องยืนยันก่อนปิด");
    expect(closeDocument(list, list[0].key, true).map((document) => document.path)).toEqual(["f1"]);
    expect(closeDocument(list, list[1].key, false).map((document) => document.path)).toEqual(["f0"]);
  });
});

describe("languageFor", () => {
  const cases: [string, string][] = [
    ["config.TOML", "toml"],
    ["notes.txt", "plaintext"],
    ["Makefile", "plaintext"],
    ["include/types.h", "cpp"],
    ["src/main.rs", "rust"],
    ["pkg/stub.pyi", "python"],
    ["web/index.htm", "html"],
    ["app/page.tsx", "typescript"],
    ["lib/x.cjs", "javascript"],
    ["package.json", "json"],
    ["README.md", "markdown"],
    ["dir.v2/Makefile", "plaintext"],
  ];
  for (const [path, language] of cases) it(`${path} -> ${language}`, () => expect(languageFor(path)).toBe(language));
});

describe("draftUri", () => {
  it("percent-encodes the project id and each path segment", () => {
    expect(draftUri("project-ab", "src/my file#1.py")).toBe("kovra-draft://local/project-ab/src/my%20file%231.py");
    expect(draftUri("p", "a/../b?.txt")).toBe("kovra-draft://local/p/a/../b%3F.txt");
  });
});
