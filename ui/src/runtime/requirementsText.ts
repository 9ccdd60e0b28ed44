// Texts of the requirements dialog built from the check's reply: the project kind's label, the
// report a failed Python import check leaves, and the manual pip command for the project's private
// environment. The command is shown for the user to paste into a shell, so only plain absolute
// roots and package names and versions of a strict form are ever put into it.

import type { GuidancePackage } from "./runtimeTypes";

const kKindLabels: Record<string, string> = {
  RUST: "Rust",
  NODE: "Node.js",
  RUST_NODE: "Rust + Node.js (frontend และ backend)",
  STATIC_HTML: "HTML + CSS + JavaScript",
  PYTHON: "Python",
  CPP: "C++",
  JAVA: "Java",
  UNSUPPORTED: "ยังไม่รองรับ",
};

export function projectKindLabel(kind: string | undefined): string {
  return kind !== undefined && Object.hasOwn(kKindLabels, kind) ? kKindLabels[kind] : "ยังไม่รองรับ";
}

export interface ImportFailureReport {
  schema_version: 1;
  status: "FAILED" | "INCOMPLETE";
  kind?: string;
  hint?: string;
}

const kImportFailurePrefix = "PYTHON_DEPENDENCY_IMPORT_FAILED: ";

/** The import report inside a failed Python installation, or null for any other failure. */
export function importFailureReport(failure: { code?: string; message?: string } | null | undefined): ImportFailureReport | null {
  if (failure?.code !== "PYTHON_DEPENDENCY_INSTALL_FAILED") return null;
  const message = failure.message;
  if (typeof message !== "string" || !message.startsWith(kImportFailurePrefix)) return null;
  try {
    const report = JSON.parse(message.slice(kImportFailurePrefix.length)) as unknown;
    if (typeof report !== "object" || report === null) return null;
    const r = report as Record<string, unknown>;
    if (r.schema_version !== 1 || (r.status !== "FAILED" && r.status !== "INCOMPLETE")) return null;
    return report as ImportFailureReport;
  } catch {
    return null;
  }
}

export const kPackageName = /^[A-Za-z0-9][A-Za-z0-9._-]{0,99}$/;
const kVersion = /^[0-9][A-Za-z0-9.+_-]{0,99}$/;
const kPinned = /^==([0-9][A-Za-z0-9.+_-]{0,99})$/;
// Characters that would end or change a double-quoted word in the shell, and control characters.
// eslint-disable-next-line no-control-regex
const kUnsafeInQuotes = /[\u0000-\u001f\u007f"$`\\!%]/;

/** The version a requirement pins with "==", else "". */
export function pinnedVersion(required: string | null | undefined): string {
  return kPinned.exec(required ?? "")?.[1] ?? "";
}

/**
 * The shell command that installs one package into the project's private environment
 * ("target/kovra-python-venv"), with the folder it is run from; null when the root, name or version
 * could not be quoted safely. Pillow is installed from inside the environment's library folder.
 */
export function venvInstallCommand(root: string, name: string, version: string): { folder: string; command: string } | null {
  const plain = root.endsWith("/") && root.length > 1 ? root.slice(0, -1) : root;
  if (!plain.startsWith("/") || kUnsafeInQuotes.test(plain)) return null;
  if (!kPackageName.test(name) || !kVersion.test(version)) return null;
  const environment = `${plain}/target/kovra-python-venv`;
  const folder = `${environment}/lib`;
  const requirement = `${name}==${version}`;
  if (name.toLowerCase() === "pillow") {
    return { folder, command: `cd "${folder}"\n../bin/python -m pip install "${requirement}"` };
  }
  return { folder, command: `"${environment}/bin/python" -m pip install "${requirement}"` };
}

/** One line of the package list: name, version and where it comes from, and its section. */
export function packageLine(item: GuidancePackage, python: boolean): string {
  const version = item.locked_version
    ? `${item.locked_version} (lockfile)`
    : `${item.required_version || "ไม่ pin เวอร์ชัน"} (${python ? "requirements.txt" : "package.json"}; ยังไม่ระบุรุ่นที่ resolve)`;
  return `${item.name ?? ""}: ${version}${item.section ? ` · ${item.section}` : ""}`;
}
