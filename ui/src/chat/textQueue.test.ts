import { expect, it } from "vitest";
import { TextQueue } from "./textQueue";

it("hands out queued text in order across piece boundaries", () => {
  const queue = new TextQueue();
  for (const piece of ["abc", "", "defg", "hi"]) queue.push(piece);
  expect([queue.length, queue.head(5), queue.tail(3)]).toEqual([9, "abcde", { text: "ghi", offset: 6 }]);
  expect(queue.take(2)).toBe("ab");
  expect(queue.take(4)).toBe("cdef");
  expect([queue.length, queue.head(100), queue.take(100), queue.length]).toEqual([3, "ghi", "ghi", 0]);
});
