// The line a failure of the runtime panel's commands reads as. A failure whose record says that the
// service answered (it answered with an error, or the desktop could not take what it answered: a
// cut JSON, an HTML page) says so in the same words, whichever command met it, before the outcome:
// the service was reached, and nothing was done with its answer. Any other failure reads as the
// shared error line has it.

import { failureReach } from "../errors/answeredPress";
import { errorMessage, kAnswerRefusedText } from "../errors/errorMessage";

const kOutcomePart = " · ผลคำขอ: ";

export function failureLine(failure: unknown): string {
  const text = errorMessage(failure);
  if (failureReach(failure) !== "answered" || text.includes(kAnswerRefusedText)) return text;
  const at = text.lastIndexOf(kOutcomePart);
  if (at < 0) return `${text} · ${kAnswerRefusedText}`;
  return `${text.slice(0, at)} · ${kAnswerRefusedText}${text.slice(at)}`;
}
