// How the failure of a press reads once one of its requests may have reached the service. A press of
// the window (a chat turn, an Apply that prepares its plan first, a Build that checks its sources,
// tools and decision first, a repair's fix request that has the service confirm its model before its
// turn) may call several native commands; each command settles its own requests (a command whose
// earlier request went out never reports "not sent"), but a command that could not send its first
// request says "not sent" of itself alone. That is not true of a press whose earlier command reached
// the service, answered or not (its bytes were written and no answer came): its failure then reads as
// the server client's NETWORK error of a request whose result is not known, with the origin and the
// cause the native line named, and a refusal of the desktop keeps its words with the outcome that the
// service answered (or "unknown" when nothing was answered). How far a command's request got is the
// native side's word, carried by its failure record (its outcome, and the body's mark that the service
// answered); the runtime commands send that record once their request may have left the desktop. A
// plain text tells nothing of it, whatever its words: it leaves the press's marks as they were.

import { isRecord } from "../chat/fields";
import { serviceAnswered } from "./errorMessage";

/** The opening of the native NETWORK line of a request that never left the desktop. */
export const kNetworkNotSentText =
  "เชื่อมต่อ Kovra ไม่สำเร็จ; ยังไม่ได้ส่งคำขอ จึงไม่มีผลใดเกิดที่ server ส่งใหม่ได้เมื่อแก้สาเหตุแล้ว ไม่มี retry อัตโนมัติ";
/** The opening of the native NETWORK line of a request that may have reached the service. */
export const kNetworkUnknownText = "เชื่อมต่อ Kovra ไม่สำเร็จ; ผล provider ยังไม่ทราบ ไม่มี retry";

// The native NETWORK line with "result unknown" in place of "not sent"; any other text is unchanged.
function unknownInPlaceOfNotSent(message: string): string {
  if (!message.startsWith(kNetworkNotSentText)) return message;
  return kNetworkUnknownText + message.slice(kNetworkNotSentText.length);
}

/**
 * The failure of a press one of whose requests may have reached the service; any other failure is
 * unchanged. `answered`: a request of the press was answered (a refusal of the desktop then reads as
 * made after the service's answer), else one only went out.
 */
export function failureAfterAnswer(failure: unknown, answered = true): unknown {
  if (typeof failure === "string") return unknownInPlaceOfNotSent(failure);
  if (!isRecord(failure)) return failure;
  const message = typeof failure.message === "string" ? failure.message : "";
  if (failure.code === "NETWORK") {
    const saysNotSent = message.startsWith(kNetworkNotSentText);
    if (failure.outcome !== "not_sent" && !saysNotSent) return failure;
    return { ...failure, message: unknownInPlaceOfNotSent(message), outcome: "unknown" };
  }
  if (failure.outcome !== "not_sent") return failure;
  return { ...failure, outcome: answered ? "response_received" : "unknown" };
}

/**
 * How far the failed request of a command got, as the native side's record says: "answered" when the
 * service answered it (a refusal of the service, or of its answer by the desktop: `serviceAnswered`),
 * "sent" when its bytes may have reached the service with no answer, "unsent" when nothing of it left
 * the desktop; "untold" for a failure that carries no outcome (a plain text, an error of the page).
 */
export function failureReach(failure: unknown): "answered" | "sent" | "unsent" | "untold" {
  if (!isRecord(failure) || typeof failure.outcome !== "string") return "untold";
  if (failure.outcome === "response_received" || serviceAnswered(failure)) return "answered";
  if (failure.outcome === "unknown") return "sent";
  return failure.outcome === "not_sent" ? "unsent" : "untold";
}

/**
 * The service-bound commands of one press, awaited in turn through `command`: a command that returned
 * an answer marks the press answered, one that failed after its request may have reached the service
 * marks it reached, and from then on a failure of a later command of the press is rejected as
 * `failureAfterAnswer` makes it. The press needs no list of its stages, only these two marks.
 */
export function pressCommands() {
  let answered = false;
  let reached = false;
  let failedCommand = false;
  const settle = (failure: unknown) => (reached ? failureAfterAnswer(failure, answered) : failure);
  // What a command that failed tells of the press: its request may have gone out, or been answered.
  const noteFailure = (failure: unknown) => {
    const reach = failureReach(failure);
    if (reach === "sent" || reach === "answered") reached = true;
    if (reach === "answered") answered = true;
  };
  const noteAnswer = () => {
    answered = true;
    reached = true;
  };
  const command = async <T>(reply: Promise<T>): Promise<T> => {
    try {
      const value = await reply;
      noteAnswer();
      return value;
    } catch (failure) {
      failedCommand = true;
      const shown = settle(failure);
      noteFailure(failure);
      throw shown;
    }
  };
  // Whether a command of the press failed: its caller has put that failure on the error line.
  const failed = () => failedCommand;
  // The failure of a request that follows the press and tells its result (a turn's failure after the
  // fix request's model was confirmed): a part of the press, it reads as the press's later commands do.
  const after = (failure: unknown) => settle(failure);
  return {
    command,
    failed,
    after,
    /** A request of the press may have reached the service. */
    reached: () => reached,
    /** A command awaited outside `command` was answered (its caller settles its failures itself). */
    noteAnswer,
    /** A command awaited outside `command` failed so: counted if its request may have gone out. */
    noteFailure,
  };
}

export type PressCommands = ReturnType<typeof pressCommands>;
