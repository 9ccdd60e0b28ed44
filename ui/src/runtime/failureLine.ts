// The line a failure of the runtime panel's commands reads as. A failure whose record says that the
// service answered its own request (an HTTP answer the desktop took as an error: an error status, a
// cut JSON, an HTML page; or a refusal of what the service answered, which the native side marks)
// says so in the same words, whichever command met it, before the outcome: the service was reached,
// and nothing was done with its answer. Any other failure reads as the shared error line has it (a
// local refusal after an earlier request of the press was answered keeps its own words and outcome).

import { isRecord } from "../chat/fields";
import { errorMessage, kAnswerRefusedText, serviceAnswered } from "../errors/errorMessage";

const kOutcomePart = " · ผลคำขอ: ";

function answeredItself(failure: unknown): boolean {
  if (serviceAnswered(failure)) return true;
  return isRecord(failure) && typeof failure.status === "number" && failure.outcome === "response_received";
}

export function failureLine(failure: unknown): string {
  const text = errorMessage(failure);
  if (!answeredItself(failure) || text.includes(kAnswerRefusedText)) return text;
  const at = text.lastIndexOf(kOutcomePart);
  if (at < 0) return `${text} · ${kAnswerRefusedText}`;
  return `${text.slice(0, at)} · ${kAnswerRefusedText}${text.slice(at)}`;
}
