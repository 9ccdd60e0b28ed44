// @vitest-environment jsdom
import { bridge } from "../test/installFakeBridge";
import { cleanup, render, screen, waitFor } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { CheckOutput, kLeftOutOfCopyHeading } from "./CheckOutput";

const kProposal = "proposal-1";

function step(action: string, exitCode: number | null, status = "COMPLETED", outputComplete = true) {
  return { action, status, exitCode, outputComplete, elapsedMs: 10 };
}

const kBuildOutput = "[stdout]\n\n[stderr]\nerror[E0425]: cannot find value `oops` in this scope\n";
const kTestOutput = "[stdout]\ntest is_two ... FAILED\n\n[stderr]\n";

describe("CheckOutput", () => {
  beforeEach(() => {
    bridge.reset();
    bridge.handlers.proposal_health_details = (args) => ({
      applySucceeded: false,
      checkTarget: "TEMPORARY_COPY",
      currentFilesRechecked: false,
      receipt: {
        status: "FAILED",
        build: { ...step("build", args.proposalId === "build-failed" ? 101 : 0), output: kBuildOutput },
        test: { ...step("test", 101), output: kTestOutput },
      },
    });
  });
  afterEach(cleanup);

  it.each([
    ["a failed build", "build-failed", { status: "FAILED", build: step("build", 101), test: null },
      "Output ของ Build ที่ไม่ผ่านในสำเนาโปรเจกต์ · exit code 101", kBuildOutput],
    ["a failed test after a build that passed", kProposal,
      { status: "FAILED", build: step("build", 0), test: step("test", 101) },
      "Output ของ Test ที่ไม่ผ่านในสำเนาโปรเจกต์ · exit code 101", kTestOutput],
  ])("shows the output of %s with the step's own name", async (_name, proposalId, health, heading, output) => {
    render(<CheckOutput proposalId={proposalId} health={health} />);
    const section = screen.getByRole("region", { name: heading });
    await waitFor(() => expect(section.querySelector("pre")?.textContent).toBe(output));
    expect(bridge.calls).toEqual([{ cmd: "proposal_health_details", args: { proposalId } }]);
  });

  it.each([
    ["a check that passed", { status: "PASSED", build: step("build", 0), test: step("test", 0) }],
    ["a check that never ran", { status: "NOT_CHECKED", message: "x", build: null, test: null }],
    ["no check", undefined],
  ])("shows nothing and asks nothing for %s", (_name, health) => {
    const { container } = render(<CheckOutput proposalId={kProposal} health={health} />);
    expect(container.textContent).toBe("");
    expect(bridge.calls).toEqual([]);
  });

  it.each([
    ["a check that passed", { status: "PASSED", build: step("build", 0), test: step("test", 0) }, null],
    ["a failed build", { status: "NOT_CHECKED", build: step("build", 101), test: null }, kBuildOutput],
  ])("names the files the copy did not hold beside %s", async (_name, health, output) => {
    const leftOut = ["tests/data/server.pem", "tests/data/client.key"];
    render(<CheckOutput proposalId="build-failed" health={{ ...health, leftOutOfCopy: leftOut }} />);
    const section = screen.getByRole("region", { name: kLeftOutOfCopyHeading });
    expect([...section.querySelectorAll("li")].map((item) => item.textContent)).toEqual(leftOut);
    if (output !== null) {
      const failed = screen.getByRole("region", { name: "Output ของ Build ที่ไม่ผ่านในสำเนาโปรเจกต์ · exit code 101" });
      await waitFor(() => expect(failed.querySelector("pre")?.textContent).toBe(output));
    }
  });

  it("says when the stored check cannot be had", async () => {
    bridge.handlers.proposal_health_details = () => {
      throw { code: "INVALID_INPUT", message: "ผลตรวจนี้หมดอายุแล้ว" };
    };
    render(<CheckOutput proposalId={kProposal} health={{ status: "FAILED", build: step("build", 101), test: null }} />);
    expect(await screen.findByText(/ยังเปิด Output ของการตรวจนี้ไม่ได้/)).toBeTruthy();
  });
});
