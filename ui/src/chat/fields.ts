// Small, type-checked readers of reply fields. Replies come from the service: a field is used only
// when it has the type the driver expects, anything else reads as absent.

export type Rec = Record<string, unknown>;

export function isRecord(value: unknown): value is Rec {
  return typeof value === "object" && value !== null && !Array.isArray(value);
}

/** The member of a record, or undefined for anything that is not a record. */
export function field(value: unknown, key: string): unknown {
  return isRecord(value) ? value[key] : undefined;
}

/** The member as a record, or null. */
export function recordField(value: unknown, key: string): Rec | null {
  const member = field(value, key);
  return isRecord(member) ? member : null;
}

/** The member as a text, or null. */
export function textField(value: unknown, key: string): string | null {
  const member = field(value, key);
  return typeof member === "string" ? member : null;
}

/** The member as a non-blank text, or null. */
export function nonBlankField(value: unknown, key: string): string | null {
  const member = textField(value, key);
  return member !== null && member.trim() !== "" ? member : null;
}

/** A non-negative finite number, else null. */
export function count(value: unknown): number | null {
  return typeof value === "number" && Number.isFinite(value) && value >= 0 ? value : null;
}

/** An integer within the bounds, else null. */
export function integerIn(value: unknown, min: number, max: number): number | null {
  return typeof value === "number" && Number.isInteger(value) && value >= min && value <= max ? value : null;
}
