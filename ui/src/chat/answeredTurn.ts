// How the failure of a chat turn reads once a request of the turn has reached the Kovra service.
// The native side tells of each request alone: a NETWORK error whose connection never stood says
// that no byte of that request left, so nothing happened at the service. That is no longer true of a
// turn whose classification, or any earlier request, the service has answered: the turn's failure
// then reads as the server client's NETWORK error of a request whose result is not known, with the
// origin and the cause the native line named.

import { isRecord } from "./fields";

/** The opening of the native NETWORK line of a request that never left the desktop. */
export const kNetworkNotSentText =
  "เชื่อมต่อ Kovra ไม่สำเร็จ; ยังไม่ได้ส่งคำขอ จึงไม่มีผลใดเกิดที่ server ส่งใหม่ได้เมื่อแก้สาเหตุแล้ว ไม่มี retry อัตโนมัติ";
/** The opening of the native NETWORK line of a request that may have reached the service. */
export const kNetworkUnknownText = "เชื่อมต่อ Kovra ไม่สำเร็จ; ผล provider ยังไม่ทราบ ไม่มี retry";

/**
 * Stages the desktop reports only after the service has answered a request of the turn: the
 * document receipt was accepted, the classification came back, the stream started.
 */
const kAnsweredStages = new Set(["document_ready", "result_received", "server_received"]);

export function isAnsweredStage(stage: string): boolean {
  return kAnsweredStages.has(stage);
}

/** The failure of a turn the service has already answered in part; any other failure is unchanged. */
export function failureOfAnsweredTurn(failure: unknown): unknown {
  if (!isRecord(failure) || failure.code !== "NETWORK") return failure;
  const message = typeof failure.message === "string" ? failure.message : "";
  const saysNotSent = message.startsWith(kNetworkNotSentText);
  if (failure.outcome !== "not_sent" && !saysNotSent) return failure;
  return {
    ...failure,
    message: saysNotSent ? kNetworkUnknownText + message.slice(kNetworkNotSentText.length) : message,
    outcome: "unknown",
  };
}
