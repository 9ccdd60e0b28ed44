// The fix-error selection: which model profile and effort a repair turn uses and whether the next
// repair starts by itself. It is the only thing the page keeps in local storage; a stored automatic
// flag counts only together with a stored confirmation, so an unconfirmed choice never starts a repair.

import { pickerProfiles, type GenerationProfile } from "../connection/profiles";

export interface FixErrorSelection {
  /** The id of a picker profile, or "" for none. */
  profile: string;
  /** One of that profile's efforts, or "". */
  effort: string;
  automatic: boolean;
  confirmed: boolean;
}

export const kFixErrorSelectionKey = "kovra.fix-error.selection.v1";

export const defaultFixErrorSelection: FixErrorSelection = {
  profile: "",
  effort: "",
  automatic: false,
  confirmed: false,
};

/** The storage the selection lives in; the page's local storage unless a caller gives another. */
export type SelectionStorage = Pick<Storage, "getItem" | "setItem">;

function pageStorage(): SelectionStorage | undefined {
  try {
    return globalThis.localStorage;
  } catch {
    return undefined;
  }
}

/** The stored selection, or the default when nothing usable is stored. */
export function loadFixErrorSelection(
  storage: SelectionStorage | undefined = pageStorage(),
  profiles: readonly GenerationProfile[] = pickerProfiles,
): FixErrorSelection {
  let stored: unknown;
  try {
    if (!storage) return { ...defaultFixErrorSelection };
    stored = JSON.parse(storage.getItem(kFixErrorSelectionKey) ?? "null");
  } catch {
    return { ...defaultFixErrorSelection };
  }
  if (typeof stored !== "object" || stored === null) return { ...defaultFixErrorSelection };
  const record = stored as Record<string, unknown>;
  const profile = profiles.find((entry) => entry.id === record.profile);
  if (!profile || typeof record.effort !== "string" || !profile.efforts.includes(record.effort)) {
    return { ...defaultFixErrorSelection };
  }
  const confirmed = record.confirmed === true;
  return { profile: profile.id, effort: record.effort, automatic: record.automatic === true && confirmed, confirmed };
}

/** Writes the selection under its key; a storage that cannot be written is skipped. */
export function storeFixErrorSelection(
  selection: FixErrorSelection,
  storage: SelectionStorage | undefined = pageStorage(),
): void {
  const { profile, effort, automatic, confirmed } = selection;
  try {
    storage?.setItem(kFixErrorSelectionKey, JSON.stringify({ profile, effort, automatic, confirmed }));
  } catch {
    // A full or missing storage never stops the page; the choice then lasts as long as the view.
  }
}
