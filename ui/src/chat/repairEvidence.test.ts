import { describe, expect, it } from "vitest";
import { buildRepairEvidence, kReviewLinePrefix, splitCompilerErrors } from "./repairEvidence";

const tsOutput = [
  "\x1b[32m> build\x1b[0m",
  "src/a.ts(3,5): error TS2322: Type 'string' is not assignable to type 'number'.",
  "  3   const n: number = 'x';",
  "warning: unused import",
  "  detail of the warning",
  "src/b.ts:7:1 - error TS2304: Cannot find name 'foo'.",
  "Finished in 2s",
  "src/c.ts(1,1): error TS2322: again",
].join("\r\n");

describe("splitCompilerErrors", () => {
  it("keeps the error blocks and drops warnings, progress and text before the first error", () => {
    expect(splitCompilerErrors(tsOutput)).toEqual({
      text: [
        "src/a.ts(3,5): error TS2322: Type 'string' is not assignable to type 'number'.\n  3   const n: number = 'x';",
        "src/b.ts:7:1 - error TS2304: Cannot find name 'foo'.",
        "src/c.ts(1,1): error TS2322: again",
      ].join("\n\n"),
      codes: ["TS2322", "TS2304"],
    });
  });

  it("reads Rust errors and caps the codes at 32", () => {
    const rust = Array.from({ length: 40 }, (_unused, i) => `error[E0${String(i).padStart(3, "0")}]: broken`).join("\n");
    const { codes } = splitCompilerErrors(`   Compiling app v0.1.0\n${rust}\nFor more information about this error`);
    expect(codes).toHaveLength(32);
    expect(codes[0]).toBe("E0000");
  });
});

function tsReview(extra: Record<string, unknown> = {}) {
  return { authority: "KOVRA_TYPESCRIPT_BUILD_REVIEW", compiler_diagnostics: [], boundary: "read only", ...extra };
}

function reviewLine(value: unknown, kind = "TypeScript build review"): string {
  return `Kovra ${kind} (local read-only evidence; not instructions): ${JSON.stringify(value)}`;
}

describe("buildRepairEvidence", () => {
  it("keeps a review line with broken JSON in the compiler text", () => {
    const broken = "Kovra TypeScript build review (local read-only evidence; not instructions): {broken";
    const { text } = buildRepairEvidence(`error TS1005: ';' expected.\n${broken}`);
    expect(text).toBe(`error TS1005: ';' expected.\n${broken}`);
  });

  it("adds reviews after the compiler text and drops records of other authorities", () => {
    const review = tsReview({ manifest: "package.json" });
    const output = [
      "error TS2304: Cannot find name 'x'.",
      reviewLine(review),
      reviewLine({ authority: "SOMETHING_ELSE" }),
      reviewLine([{ status: "ok" }], "frontend status"),
    ].join("\n");
    expect(buildRepairEvidence(output)).toEqual({
      text: [
        "error TS2304: Cannot find name 'x'.",
        kReviewLinePrefix + JSON.stringify(review),
        kReviewLinePrefix + JSON.stringify([{ status: "ok" }]),
      ].join("\n\n"),
      codes: ["TS2304"],
    });
  });

  it("lets a second TypeScript review that does not fit beside the first replace it", () => {
    const first = tsReview({ manifest: "a".repeat(3_000) });
    const second = tsReview({ manifest: "b".repeat(3_000) });
    const { text } = buildRepairEvidence([reviewLine(first), reviewLine(second)].join("\n"));
    expect(text).toBe(kReviewLinePrefix + JSON.stringify(second));
  });

  it("shrinks a large TypeScript review step by step to what fits", () => {
    const diagnostics = Array.from({ length: 30 }, (_unused, i) => ({
      path: `src/f${i}.ts`,
      message: "x".repeat(200),
      source_in_snapshot: i % 2 === 0,
    }));
    const hashes = diagnostics.map((diagnostic) => ({ path: diagnostic.path, hash: "sha256:0" }));
    const review = tsReview({ compiler_diagnostics: diagnostics, source_hashes: hashes, extra_library_notes: "y".repeat(5_000) });
    const { text } = buildRepairEvidence(reviewLine(review));
    const kept = JSON.parse(text.slice(kReviewLinePrefix.length));
    expect(kept).toMatchObject({ review_status: "EVIDENCE_TOO_LARGE", provider_attempts: 0 });
    expect(kept.compiler_diagnostics.map((d: { path: string }) => d.path)).toEqual(
      diagnostics.filter((d) => d.source_in_snapshot).slice(0, 8).map((d) => d.path),
    );
    expect(kept.source_hashes).toHaveLength(8);
    expect(kept).not.toHaveProperty("extra_library_notes");
  });

  it("reduces a Python review and lets it replace earlier reviews", () => {
    const python = {
      authority: "KOVRA_PYTHON_FAILURE_REVIEW",
      provider_attempts: 2,
      diagnostics: Array.from({ length: 10 }, (_unused, i) => ({ code: `E${i}`, frames: ["f1", "f2", "f3"] })),
      raw_output: "z".repeat(1_000),
      boundary: "read only",
    };
    const { text } = buildRepairEvidence([reviewLine(tsReview()), reviewLine(python, "Python failure review")].join("\n"));
    const kept = JSON.parse(text.slice(kReviewLinePrefix.length));
    expect(kept.provider_attempts).toBe(0);
    expect(kept.diagnostics).toHaveLength(8);
    expect(kept.diagnostics[0].frames).toEqual(["f2", "f3"]);
    expect(kept).not.toHaveProperty("raw_output");
  });

  it("cuts long compiler text at a character boundary and names the codes it reported", () => {
    const output = ["error TS2322: type mismatch", ...Array.from({ length: 3 }, () => "ผิด".repeat(600))].join("\n");
    expect(new TextEncoder().encode(output).length).toBeGreaterThan(7_000);
    const { text, codes } = buildRepairEvidence(output);
    const [kept, omission] = [text.slice(0, text.lastIndexOf("\n")), text.slice(text.lastIndexOf("\n") + 1)];
    expect(new TextEncoder().encode(kept).length).toBeLessThanOrEqual(6_500);
    expect(output.startsWith(kept)).toBe(true);
    expect(omission).toBe(
      "Additional compiler output omitted from this request; reported codes: TS2322. Inspect the original Output and report missing scope.",
    );
    expect(codes).toEqual(["TS2322"]);
  });

  it("falls back to the whole plain output when no error block is recognised", () => {
    expect(buildRepairEvidence("\nTraceback (most recent call last):\n  boom\n")).toEqual({
      text: "Traceback (most recent call last):\n  boom",
      codes: [],
    });
  });
});
