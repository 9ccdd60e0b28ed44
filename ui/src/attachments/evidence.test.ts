// The size an attachment's chip shows: what the file holds, never "0.0 KB" for a small one.
import { expect, it } from "vitest";
import { sizeText } from "./evidence";

it.each<[number, string]>([
  [0, "0 B"],
  [45, "45 B"],
  [1023, "1023 B"],
  [1024, "1.0 KB"],
  [2048, "2.0 KB"],
  [750_000, "732.4 KB"],
])("%i bytes show as %s", (bytes, shown) => {
  expect(sizeText(bytes)).toBe(shown);
});
