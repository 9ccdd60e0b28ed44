// How the failure of a press reads once the service answered one of its commands. A press of the
// window (a chat turn, an Apply that prepares its plan first) may call several native commands; each
// command settles its own requests (a command whose earlier request was answered never reports "not
// sent"), but a command that could not send its first request says "not sent" of itself alone. That
// is not true of a press whose earlier command the service answered: its failure then reads as the
// server client's NETWORK error of a request whose result is not known, with the origin and the cause
// the native line named, and a refusal of the desktop keeps its words with the outcome that the
// service answered. Commands that fail with plain text (the runtime panel's) carry the same native
// NETWORK line as their whole failure, so the text is changed the same way.

import { isRecord } from "../chat/fields";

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

/** The failure of a press the service has already answered in part; any other failure is unchanged. */
export function failureAfterAnswer(failure: unknown): unknown {
  if (typeof failure === "string") return unknownInPlaceOfNotSent(failure);
  if (!isRecord(failure)) return failure;
  const message = typeof failure.message === "string" ? failure.message : "";
  if (failure.code === "NETWORK") {
    const saysNotSent = message.startsWith(kNetworkNotSentText);
    if (failure.outcome !== "not_sent" && !saysNotSent) return failure;
    return { ...failure, message: unknownInPlaceOfNotSent(message), outcome: "unknown" };
  }
  if (failure.outcome !== "not_sent") return failure;
  return { ...failure, outcome: "response_received" };
}

/**
 * The service-bound commands of one press, awaited in turn through `command`: a command that returned
 * an answer marks the press answered, and from then on a failure of a later command of the press is
 * rejected as `failureAfterAnswer` makes it. The press needs no list of its stages, only this flag.
 */
export function pressCommands() {
  let answered = false;
  let failedCommand = false;
  const command = async <T>(reply: Promise<T>): Promise<T> => {
    try {
      const value = await reply;
      answered = true;
      return value;
    } catch (failure) {
      failedCommand = true;
      throw answered ? failureAfterAnswer(failure) : failure;
    }
  };
  // Whether a command of the press failed: its caller has put that failure on the error line.
  const failed = () => failedCommand;
  // The failure of a request that follows the press and tells its result (the runtime panel's
  // decision after it): a part of the press, it reads as the press's later commands do.
  const after = (failure: unknown) => (answered ? failureAfterAnswer(failure) : failure);
  return { command, failed, after };
}

export type PressCommands = ReturnType<typeof pressCommands>;
