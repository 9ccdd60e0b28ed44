// What every self-test shares: its named checks and measurements (the report `finish_smoke`
// writes), the fixture project's Thai file, and the test of a call that must be refused.

export type Checks = Record<string, boolean>;
export type Measurements = Record<string, unknown>;

export const kFixtureFile = "src/หน้าแรก.rs";
export const kFixtureContent = "// ภาษาไทย 👩🏽‍💻\n";

/** True when the call is refused; a refusal is what these checks expect. */
export async function refused(call: Promise<unknown>): Promise<boolean> {
  try {
    await call;
    return false;
  } catch {
    return true;
  }
}
