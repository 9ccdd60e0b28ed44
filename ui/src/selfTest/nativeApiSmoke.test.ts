// @vitest-environment jsdom
import { beforeEach, describe, expect, it, vi } from "vitest";
import { FakeBridge } from "../test/fakeBridge";
import { runNativeApiSmoke } from "./nativeApiSmoke";

const sourceSmoke = vi.hoisted(() => ({ run: vi.fn() }));
vi.mock("./nativeSourceSmoke", () => ({ runNativeSourceSmoke: sourceSmoke.run }));

/** A native side that answers the status and the analysis; every other command is refused. */
function nativeSide(analysis: Record<string, unknown>): FakeBridge {
  const bridge = new FakeBridge();
  bridge.handlers.api_status = () => ({ kovraKey: true, providerKey: true, activeRequests: 0, settings: {} });
  bridge.handlers.api_post = () => ({ body: analysis, totalMs: 1 });
  return bridge;
}

describe("runNativeApiSmoke and the source self-test", () => {
  beforeEach(() => {
    sourceSmoke.run.mockReset();
  });

  it.each([
    {
      name: "a fixture without source_fixture runs no source checks",
      analysis: {},
      outcome: null,
      expected: { checks: {}, sourceError: undefined },
    },
    {
      name: "the source checks are merged and its measurements kept",
      analysis: { source_fixture: true },
      outcome: { resolve: { sourceReview: true, applyReplayDenied: false } },
      expected: { checks: { sourceReview: true, applyReplayDenied: false }, sourceError: undefined },
    },
    {
      name: "a source self-test that throws an error with a code keeps the code",
      analysis: { source_fixture: true },
      outcome: { reject: { code: "SOURCE_CONTEXT_INVALID", message: "x" } },
      expected: { checks: { sourceFixtureException: false }, sourceError: { code: "SOURCE_CONTEXT_INVALID" } },
    },
    {
      name: "a source self-test that throws without a code keeps UNKNOWN",
      analysis: { source_fixture: true },
      outcome: { reject: new Error("boom") },
      expected: { checks: { sourceFixtureException: false }, sourceError: { code: "UNKNOWN" } },
    },
  ])("$name", async ({ analysis, outcome, expected }) => {
    if (outcome && "resolve" in outcome) {
      sourceSmoke.run.mockImplementation(async (_transport, measurements: Record<string, unknown>) => {
        measurements.appliedFileCount = 1;
        return outcome.resolve;
      });
    }
    if (outcome && "reject" in outcome) sourceSmoke.run.mockRejectedValue(outcome.reject);
    const { checks, measurements } = await runNativeApiSmoke(nativeSide(analysis));

    expect(sourceSmoke.run).toHaveBeenCalledTimes(outcome ? 1 : 0);
    const sourceChecks = Object.fromEntries(
      Object.entries(checks).filter(([name]) => name.startsWith("source") || name.startsWith("apply")),
    );
    expect(sourceChecks).toEqual(expected.checks);
    expect(measurements.sourceError).toEqual(expected.sourceError);
    expect(measurements.appliedFileCount).toBe(outcome && "resolve" in outcome ? 1 : undefined);
  });
});
