// The native NETWORK failures of the server client as the page receives them, after the origin and
// the cause the client names; and the desktop's refusal of an answer the service gave.

/** A request whose connection never stood: nothing of it left the desktop. */
export function unsentNetworkFailure(cause: string) {
  return {
    status: null,
    code: "NETWORK",
    message: `เชื่อมต่อ Kovra ไม่สำเร็จ; ยังไม่ได้ส่งคำขอ จึงไม่มีผลใดเกิดที่ server ส่งใหม่ได้เมื่อแก้สาเหตุแล้ว ไม่มี retry อัตโนมัติ · ${cause}`,
    outcome: "not_sent",
    body: null,
  };
}

/** The message of a request whose result at the service is not known. */
export function unknownNetworkText(cause: string): string {
  return `เชื่อมต่อ Kovra ไม่สำเร็จ; ผล provider ยังไม่ทราบ ไม่มี retry · ${cause}`;
}

/** A request whose bytes may have reached the service, with no answer: its result there is not known. */
export function unknownNetworkFailure(cause: string) {
  return { status: null, code: "NETWORK", message: unknownNetworkText(cause), outcome: "unknown", body: null };
}

/**
 * The desktop's refusal of what the service answered (a record bound to another request): the outcome
 * says that nothing was done with the answer, the body that the service answered.
 */
export function refusedAnswer(code: string, message: string) {
  return { status: null, code, message, outcome: "not_sent", body: { reach_diagnostic: { service_answered: true } } };
}
