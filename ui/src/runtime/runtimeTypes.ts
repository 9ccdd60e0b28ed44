// The records the runtime panel exchanges with the native side: the service's run decision, the
// ordered messages of a run, its result, and the requirement check's reply. Replies are read
// defensively: a member of an unexpected type counts as absent. Also the panel's properties.

import type { RepairVerification } from "../frame/applyRefresh";
import type { ProjectSummary } from "../frame/projectSummary";
import type { SourceCheck } from "../proposal/plan";

export type StepName = "build" | "test" | "run";
export type StepState = "idle" | "running" | "success" | "error" | "stopped";
export type StepStates = Record<StepName, StepState>;
export type RunAction = StepName;

export const kSteps: readonly StepName[] = ["build", "test", "run"];
export const idleSteps: StepStates = { build: "idle", test: "idle", run: "idle" };

export interface FixErrorOffer {
  available?: boolean;
  label?: string;
  prefix?: string;
  suffix?: string;
  message?: string;
  after_select_message?: string;
  after_select_steps?: Partial<StepStates>;
}

export interface RuntimeDecision {
  actions?: { build?: boolean; test?: boolean; run?: boolean; pipeline?: boolean; clear_output?: boolean };
  built?: boolean;
  message?: string;
  steps?: Partial<StepStates>;
  project_kind?: string;
  repair_required?: boolean;
  fix_error?: FixErrorOffer;
}

export interface RunOutputEvent {
  runId: string;
  sequence: number;
  kind: "output" | "phase" | "preview" | "web_check" | string;
  stream?: string | null;
  text: string;
  url?: string;
}

export interface RunResult {
  status: string;
  exitCode: number | null;
  elapsedMs: number;
  stdoutBytes: number;
  stderrBytes: number;
  encodingReplacements?: number;
}

export interface RunOutcome extends RunResult {
  outputComplete: boolean;
  outputError: string | null;
}

export interface MissingTool {
  id?: string;
  name?: string;
  installation?: { version?: string; source_url?: string; source_label?: string; target?: string };
  install_command?: string;
}

export interface GuidancePackage {
  name?: string;
  required_version?: string | null;
  locked_version?: string | null;
  section?: string | null;
}

export interface ConfigurationIssue {
  file?: string;
  field?: string;
  code?: string;
  message?: string;
}

export interface RuntimeRequirements {
  ready?: boolean;
  message?: string;
  action?: RunAction;
  pipeline?: boolean;
  project_kind?: string;
  package_manager?: string | null;
  missing_tools?: MissingTool[];
  install_available?: boolean;
  installation_failure?: { code?: string; message?: string } | null;
  installation_guidance?: {
    packages?: GuidancePackage[];
    version_policy?: string;
    node_requirement?: string | null;
    package_manager_requirement?: string | null;
    project_target?: string;
  } | null;
  frontend_status?: { manifest?: string; build_output?: string; build_output_exists?: boolean } | null;
  test_coverage?: { message?: string } | null;
  configuration_issues?: ConfigurationIssue[];
  configuration_repair_available?: boolean;
  model_advisory?: unknown;
}

export type InstallState = "idle" | "installing" | "installed";

/** What the user asked for, kept across checks, repairs and installations. */
export interface PendingRun {
  id: string;
  projectId: string;
  action: RunAction;
  pipeline: boolean;
  fingerprint: string;
  waiting: "checking" | "dependencies" | "running" | "repair" | "resume";
  repairRequestId?: string;
  draft?: string;
  /** The Build this press needed ran for its files; the pressed step itself comes next. */
  buildDone?: boolean;
  /**
   * The tools or dependencies the press waited for are ready now: it starts again as it was pressed,
   * with its question, not as the sequence a repair's Run becomes.
   */
  asPressed?: boolean;
}

export function stepState(value: unknown): StepState {
  return value === "running" || value === "success" || value === "error" || value === "stopped" ? value : "idle";
}

/** The step chips a decision (or its fix-error offer) names; unnamed steps are idle. */
export function stepsFrom(named: Partial<StepStates> | undefined): StepStates {
  return { build: stepState(named?.build), test: stepState(named?.test), run: stepState(named?.run) };
}

export interface FixErrorOptions {
  id?: string;
  forceDialog?: boolean;
}

export interface RuntimePanelProps {
  project: (ProjectSummary & { sourceCheck?: SourceCheck }) | null;
  dirty: boolean;
  sourceEpoch: number;
  onSnapshot: (summary: ProjectSummary) => void;
  busyElsewhere: boolean;
  onBusy: (busy: boolean) => void;
  onFinished: (result: RunOutcome) => void;
  /** A run that was to show an applied repair works did not pass; the id is the repair's request. */
  onRepairRunFailed?: (repairRequestId: string) => void;
  /** Every step a run after an applied repair went on to passed; `steps` names them, as "Build/Test/Run". */
  onRepairRunPassed?: (repairRequestId: string, steps: string) => void;
  onShowOutput: () => void;
  onFixError: (draft: string, unused: undefined, options?: FixErrorOptions) => void;
  repairVerification: RepairVerification | null;
  onRepairVerificationConsumed: (id: string) => void;
  repairCancellation: string | null;
  /** The last repair request the chat sent to the service (its model confirmed, its turn going out). */
  repairSent?: string | null;
  /** What the service is reached with (origin and whether its key is stored), empty until known. */
  connection?: string;
}

export interface PreviewBox {
  message: string;
  url?: string;
}
