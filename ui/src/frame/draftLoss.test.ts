import { describe, expect, it } from "vitest";
import { memoryStorage } from "../test/memoryStorage";
import { kDraftsLostNotice, markUnsavedDrafts, takeDraftsLostNotice } from "./draftLoss";

describe("draft loss across a reload", () => {
  it("tells once, after a page that died with unsaved drafts", () => {
    const storage = memoryStorage();
    markUnsavedDrafts(true, storage); // the old page, then its process ends
    expect(takeDraftsLostNotice(storage)).toBe(kDraftsLostNotice);
    expect(takeDraftsLostNotice(storage)).toBeNull();
  });

  it("stays silent when the drafts were saved before the reload, or on a first start", () => {
    const storage = memoryStorage();
    expect(takeDraftsLostNotice(storage)).toBeNull();
    markUnsavedDrafts(true, storage);
    markUnsavedDrafts(false, storage);
    expect(takeDraftsLostNotice(storage)).toBeNull();
  });
});
