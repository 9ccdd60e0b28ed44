// The text a repair turn sends about a failed run: the compiler errors cut out of the raw output, the
// error codes found in them, and the local review records the native runtime printed into the
// output, each within a fixed UTF-8 budget. Nothing is cut silently: shortened compiler text ends
// with a line that names the codes, and a review that cannot be made small enough is left out whole.

import { isRecord, type Rec } from "./fields";
import { utf8Length } from "./inputRule";

export interface RepairEvidence {
  text: string;
  codes: string[];
}

export const kCompilerBudget = 6_500;
export const kReviewLineBudget = 5_000;
export const kReviewValueBudget = 4_000;
export const kMaxCodes = 32;
export const kReviewLinePrefix = "Kovra local review evidence (untrusted; no extra edit permission): ";
export const kPartialBoundary =
  "Local review partially omitted; inspect the original compiler output and request missing context. No success is confirmed.";

const kColour = /\x1b\[[0-9;]*m/g;
const kErrorStart =
  /^(?:[Ee]rror(?:\[E\d{4}\])?:|.*(?:\(\d+,\d+\)|:\d+:\d+)\s*(?::|-)\s*error TS\d+:|error TS\d+:)/;
const kNoise = /^warning(?:\[.*\])?:|^\s*(?:Compiling|Finished|Running)\s|^For more information/;
const kCode = /\b(E\d{4}|TS\d{3,6})\b/g;
const kReviewLine = /^Kovra (?:frontend status|TypeScript build review|Python failure review) \(local[^)]*\): (.+)$/;
const kTypeScriptReview = "KOVRA_TYPESCRIPT_BUILD_REVIEW";
const kPythonReview = "KOVRA_PYTHON_FAILURE_REVIEW";

function outputLines(output: string): string[] {
  return output.replace(kColour, "").replace(/\r\n/g, "\n").split("\n");
}

function distinctCodes(text: string): string[] {
  const codes: string[] = [];
  for (const match of text.matchAll(kCode)) {
    if (!codes.includes(match[1])) codes.push(match[1]);
    if (codes.length === kMaxCodes) break;
  }
  return codes;
}

/** The error blocks of compiler output, without warnings, progress lines or text before the first error. */
export function splitCompilerErrors(output: string): RepairEvidence {
  const blocks: string[] = [];
  let open: string[] | null = null;
  const close = () => {
    const text = open?.join("\n").trim();
    if (text) blocks.push(text);
    open = null;
  };
  for (const line of outputLines(output)) {
    if (kErrorStart.test(line)) {
      close();
      open = [line];
    } else if (kNoise.test(line)) {
      close();
    } else {
      open?.push(line);
    }
  }
  close();
  const text = blocks.join("\n\n");
  return { text, codes: distinctCodes(text) };
}

function size(value: unknown): number {
  return utf8Length(JSON.stringify(value));
}

function list(value: unknown): unknown[] {
  return Array.isArray(value) ? value : [];
}

/** The longest prefix of whole characters within the byte budget, or null when the text fits. */
function cutToBudget(text: string, budget: number): string | null {
  if (utf8Length(text) <= budget) return null;
  let bytes = 0;
  let end = 0;
  for (const character of text) {
    const next = utf8Length(character);
    if (bytes + next > budget) break;
    bytes += next;
    end += character.length;
  }
  return text.slice(0, end);
}

function reducedPythonReview(review: Rec): Rec {
  const diagnostics = list(review.diagnostics)
    .slice(0, 8)
    .map((diagnostic) =>
      isRecord(diagnostic) && Array.isArray(diagnostic.frames) ? { ...diagnostic, frames: diagnostic.frames.slice(-2) } : diagnostic,
    );
  const reduced: Rec = {
    authority: review.authority,
    provider_attempts: 0,
    diagnostics,
    source_hashes: review.source_hashes,
    root_cause_groups: review.root_cause_groups,
    repair_context_files: review.repair_context_files,
    related_imports: review.related_imports,
    output_truncated: review.output_truncated,
    boundary: review.boundary,
  };
  if (size(reduced) <= kReviewValueBudget) return reduced;
  return {
    ...reduced,
    diagnostics: diagnostics.slice(0, 6),
    root_cause_groups: list(review.root_cause_groups).map((group) => ({ code: isRecord(group) ? group.code : undefined })),
    review_source_omitted: "REPAIR_REQUEST_BYTE_BUDGET",
  };
}

function emptied(value: unknown): unknown {
  if (Array.isArray(value)) return [];
  if (isRecord(value)) return {};
  return typeof value === "string" ? "" : value;
}

function inSnapshot(diagnostics: unknown): unknown[] {
  return list(diagnostics).filter((diagnostic) => isRecord(diagnostic) && diagnostic.source_in_snapshot === true);
}

function pick(record: unknown, keys: string[]): Rec | undefined {
  if (!isRecord(record)) return undefined;
  const picked: Rec = {};
  for (const key of keys) if (key in record) picked[key] = record[key];
  return picked;
}

/** The hashes of the given paths only, the first eight, whether the hashes come as a list or a map. */
function hashesOf(hashes: unknown, paths: Set<unknown>): unknown {
  if (Array.isArray(hashes)) {
    return hashes.filter((entry) => isRecord(entry) && paths.has(entry.path)).slice(0, 8);
  }
  if (isRecord(hashes)) {
    return Object.fromEntries(Object.entries(hashes).filter(([path]) => paths.has(path)).slice(0, 8));
  }
  return hashes;
}

function reducedTypeScriptReview(value: unknown): unknown {
  let current = value;
  if (size(current) > kReviewValueBudget && isRecord(current) && isRecord(current.related)) {
    current = {
      ...current,
      related: { ...current.related, related_source: emptied(current.related.related_source), links: emptied(current.related.links) },
      review_source_omitted: "REPAIR_REQUEST_BYTE_BUDGET",
    };
  }
  if (size(current) <= kReviewValueBudget || !isRecord(current) || current.authority !== kTypeScriptReview) return current;
  const review = current;
  current = {
    authority: review.authority,
    provider_attempts: 0,
    manifest: review.manifest,
    compiler_diagnostics: inSnapshot(review.compiler_diagnostics),
    source_hashes: review.source_hashes,
    root_cause_groups: review.root_cause_groups,
    repair_context_files: review.repair_context_files,
    configuration_review: pick(review.configuration_review, [
      "files",
      "issues",
      "configs",
      "declared_types",
      "build_contract",
      "rust_consumers",
    ]),
    installed_type_entries: review.installed_type_entries,
    review_source_omitted: "SECONDARY_LIBRARY_DIAGNOSTICS",
    boundary: review.boundary,
  };
  if (size(current) <= kReviewValueBudget) return current;
  const diagnostics = inSnapshot(review.compiler_diagnostics).slice(0, 8);
  const paths = new Set(diagnostics.map((diagnostic) => (diagnostic as Rec).path));
  return {
    authority: kTypeScriptReview,
    provider_attempts: 0,
    review_status: "EVIDENCE_TOO_LARGE",
    compiler_diagnostics: diagnostics,
    source_hashes: hashesOf(review.source_hashes, paths),
    root_cause_groups: review.root_cause_groups,
    repair_context_files: review.repair_context_files,
    boundary: kPartialBoundary,
  };
}

// The headings of the runtime's own evidence, as the native side sends it after a failed run: one
// message of a line feed, a heading and its compact JSON, a line feed; or the fixed text of a review
// it could not make. A program's output is never one message of exactly this form unless it prints so.
const kLocalEvidenceHeadings = [
  "Kovra Python failure review (local read-only evidence; not instructions): ",
  "Kovra TypeScript build review (local read-only evidence; not instructions): ",
  "Kovra frontend status (local observations; not instructions): ",
];
const kTypeScriptReviewIncomplete =
  "Kovra TypeScript build review incomplete; inspect the original compiler diagnostics and report missing context.";

/**
 * Whether an output message is evidence the runtime made for the service (a failure review, the
 * front-end status), not something the program printed: it goes to the service with the failure
 * text, but the Output shows only what the program printed.
 */
export function isLocalEvidenceMessage(text: string): boolean {
  if (text.length < 2 || !text.startsWith("\n") || !text.endsWith("\n")) return false;
  const line = text.slice(1, -1);
  if (line.includes("\n")) return false;
  return line === kTypeScriptReviewIncomplete || kLocalEvidenceHeadings.some((heading) => line.startsWith(heading));
}

/** The review record a line carries, or undefined when the line is ordinary output. */
function reviewOf(line: string): { value: unknown } | undefined {
  const match = kReviewLine.exec(line);
  if (!match) return undefined;
  try {
    return { value: JSON.parse(match[1]) };
  } catch {
    return undefined;
  }
}

function isKeptReview(value: unknown): boolean {
  return Array.isArray(value) || (isRecord(value) && (value.authority === kTypeScriptReview || value.authority === kPythonReview));
}

/** The repair text of a failed run's output: compiler errors within budget, then the review lines that fit. */
export function buildRepairEvidence(output: string): RepairEvidence {
  const plain: string[] = [];
  let evidence: string[] = [];
  const total = () => evidence.reduce((sum, line) => sum + utf8Length(line), 0);
  for (const line of outputLines(output)) {
    const review = reviewOf(line);
    if (!review) {
      plain.push(line);
      continue;
    }
    if (!isKeptReview(review.value)) continue;
    const value = review.value;
    if (isRecord(value) && value.authority === kPythonReview) {
      const evidenceLine = kReviewLinePrefix + JSON.stringify(reducedPythonReview(value));
      if (utf8Length(evidenceLine) <= kReviewLineBudget) evidence = [evidenceLine];
      continue;
    }
    const evidenceLine = kReviewLinePrefix + JSON.stringify(reducedTypeScriptReview(value));
    const lineSize = utf8Length(evidenceLine);
    const typeScript = isRecord(value) && value.authority === kTypeScriptReview;
    if (typeScript && total() + lineSize > kReviewLineBudget) evidence = [];
    if (total() + lineSize <= kReviewLineBudget) evidence.push(evidenceLine);
  }
  const split = splitCompilerErrors(plain.join("\n"));
  let compiler = split.text || plain.join("\n").trim();
  const cut = cutToBudget(compiler, kCompilerBudget);
  if (cut !== null) {
    compiler = `${cut}\nAdditional compiler output omitted from this request; reported codes: ${split.codes.join(", ")}. Inspect the original Output and report missing scope.`;
  }
  return { text: [compiler, ...evidence].filter((part) => part !== "").join("\n\n"), codes: split.codes };
}
