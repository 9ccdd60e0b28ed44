import { afterEach, describe, expect, it } from "vitest";
import { generationProfiles, pickerProfiles } from "../connection/profiles";
import { confirmed, runTurn, workerResult, kRouteAnalyze, kRouteAnswer } from "../test/scriptedService";
import {
  defaultFixErrorSelection,
  kFixErrorSelectionKey,
  loadFixErrorSelection,
  storeFixErrorSelection,
  type FixErrorSelection,
} from "./fixErrorSelection";

/** A page storage that survives a "reload" because the test keeps the map. */
function memoryStorage(entries = new Map<string, string>()): Storage {
  return {
    get length() {
      return entries.size;
    },
    clear: () => entries.clear(),
    getItem: (key) => entries.get(key) ?? null,
    key: (index) => [...entries.keys()][index] ?? null,
    removeItem: (key) => void entries.delete(key),
    setItem: (key, value) => void entries.set(key, String(value)),
  };
}

const offered = pickerProfiles[0];
const hidden = generationProfiles.find((profile) => !pickerProfiles.includes(profile));

afterEach(() => {
  delete (globalThis as Record<string, unknown>).localStorage;
});

describe("fix-error selection", () => {
  it.each<[string, string | null, FixErrorSelection]>([
    ["nothing stored", null, defaultFixErrorSelection],
    ["broken JSON", "{", defaultFixErrorSelection],
    ["a profile no picker offers", JSON.stringify({ profile: hidden?.id, effort: hidden?.efforts[0], automatic: true, confirmed: true }), defaultFixErrorSelection],
    ["an effort the profile lacks", JSON.stringify({ profile: offered.id, effort: "turbo", automatic: false, confirmed: true }), defaultFixErrorSelection],
    [
      "automatic without a confirmation",
      JSON.stringify({ profile: offered.id, effort: offered.efforts[0], automatic: true, confirmed: false }),
      { profile: offered.id, effort: offered.efforts[0], automatic: false, confirmed: false },
    ],
    [
      "a confirmed automatic choice",
      JSON.stringify({ profile: offered.id, effort: offered.efforts[0], automatic: true, confirmed: true }),
      { profile: offered.id, effort: offered.efforts[0], automatic: true, confirmed: true },
    ],
  ])("loads %s", (_name, stored, expected) => {
    const storage = memoryStorage(new Map(stored === null ? [] : [[kFixErrorSelectionKey, stored]]));
    expect(loadFixErrorSelection(storage)).toEqual(expected);
  });

  it("survives a reload through local storage, and a chat turn stores nothing beside it", async () => {
    const entries = new Map<string, string>();
    (globalThis as Record<string, unknown>).localStorage = memoryStorage(entries);
    const selection = { profile: offered.id, effort: offered.efforts.at(-1) as string, automatic: true, confirmed: true };
    storeFixErrorSelection({ ...selection, extra: "not stored" } as FixErrorSelection);
    await runTurn({ [kRouteAnalyze]: [confirmed()], [kRouteAnswer]: [workerResult()] });
    expect([...entries.keys()]).toEqual([kFixErrorSelectionKey]);
    expect(JSON.parse(entries.get(kFixErrorSelectionKey) as string)).toEqual(selection);
    (globalThis as Record<string, unknown>).localStorage = memoryStorage(new Map(entries));
    expect(loadFixErrorSelection()).toEqual(selection);
  });

  it("never stops the page when storage fails", () => {
    const failing = {
      getItem: () => {
        throw new Error("denied");
      },
      setItem: () => {
        throw new Error("full");
      },
    };
    expect(() => storeFixErrorSelection(defaultFixErrorSelection, failing)).not.toThrow();
    expect(loadFixErrorSelection(failing)).toEqual(defaultFixErrorSelection);
    expect(loadFixErrorSelection(undefined)).toEqual(defaultFixErrorSelection);
  });
});
