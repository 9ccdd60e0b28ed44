// The output of the step that did not pass in a proposal's check on a temporary copy of the project,
// under the answer, as the runtime panel shows a run's output: the verdict's message says what to do,
// this shows why. The turn's summary of the check carries no outputs, so the check stored with the
// proposal is asked for the step's output once the answer shows a step that did not pass. Beside it,
// whatever the verdict, the project's files the copy did not hold (secret-looking names are never
// copied), since the check's result was had without them.

import { useEffect, useState } from "react";
import { invoke } from "../bridge";
import { errorMessage } from "../errors/errorMessage";

type Rec = Record<string, unknown>;

function record(value: unknown): Rec | null {
  return typeof value === "object" && value !== null && !Array.isArray(value) ? (value as Rec) : null;
}

const kStepNames: Record<string, string> = { build: "Build", test: "Test", run: "Run" };

export interface FailedStep {
  /** Where the check keeps the step: "build", or "test" for a test or run step. */
  key: "build" | "test";
  name: string;
  exitCode: number | null;
}

/** The first step of a check summary that did not complete with exit code 0 and all its output. */
export function failedCheckStep(health: Rec | undefined): FailedStep | null {
  for (const key of ["build", "test"] as const) {
    const step = record(health?.[key]);
    if (!step) continue;
    if (step.status === "COMPLETED" && step.exitCode === 0 && step.outputComplete === true) continue;
    const action = typeof step.action === "string" ? step.action : key;
    return { key, name: kStepNames[action] ?? action, exitCode: typeof step.exitCode === "number" ? step.exitCode : null };
  }
  return null;
}

export function checkOutputHeading(step: FailedStep): string {
  const exit = step.exitCode === null ? "" : ` · exit code ${step.exitCode}`;
  return `Output ของ ${step.name} ที่ไม่ผ่านในสำเนาโปรเจกต์${exit}`;
}

export const kCheckOutputUnavailable = "ยังเปิด Output ของการตรวจนี้ไม่ได้";
export const kLeftOutOfCopyHeading =
  "ผลตรวจนี้มาจากสำเนาโปรเจกต์ที่ไม่มีไฟล์เหล่านี้ · ชื่อเหมือนไฟล์กุญแจหรือรหัสผ่าน จึงไม่คัดลอกออกจากโปรเจกต์:";

/** The paths the check's summary says its copy did not hold. */
export function leftOutOfCopy(health: Rec | undefined): string[] {
  const paths = health?.leftOutOfCopy;
  return Array.isArray(paths) ? paths.filter((path): path is string => typeof path === "string") : [];
}

function LeftOutOfCopy(props: { paths: string[] }) {
  if (props.paths.length === 0) return null;
  return (
    <section className="check-output" aria-label={kLeftOutOfCopyHeading}>
      <p className="check-output-heading">{kLeftOutOfCopyHeading}</p>
      <ul className="check-output-left-out">
        {props.paths.map((path) => (
          <li key={path}>{path}</li>
        ))}
      </ul>
    </section>
  );
}

export function CheckOutput(props: { proposalId: string; health: Rec | undefined }) {
  const step = failedCheckStep(props.health);
  const [output, setOutput] = useState<string | null>(null);
  const [failure, setFailure] = useState<string | null>(null);
  const key = step?.key;

  useEffect(() => {
    if (!key) return;
    let live = true;
    invoke<unknown>("proposal_health_details", { proposalId: props.proposalId }).then(
      (details) => {
        const text = record(record(record(details)?.receipt)?.[key])?.output;
        if (!live) return;
        if (typeof text === "string") setOutput(text);
        else setFailure(kCheckOutputUnavailable);
      },
      (error: unknown) => {
        if (live) setFailure(`${kCheckOutputUnavailable}: ${errorMessage(error)}`);
      },
    );
    return () => {
      live = false;
    };
  }, [props.proposalId, key]);

  const leftOut = <LeftOutOfCopy paths={leftOutOfCopy(props.health)} />;
  if (!step) return leftOut;
  const heading = checkOutputHeading(step);
  return (
    <>
      <section className="check-output" aria-label={heading}>
        <p className="check-output-heading">{heading}</p>
        {failure !== null && <p className="check-output-failure">{failure}</p>}
        {output !== null && <pre className="check-output-text">{output}</pre>}
      </section>
      {leftOut}
    </>
  );
}
