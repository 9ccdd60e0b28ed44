// The terminal's fix-error button: the user chooses to have Kovra repair the stored failure. The draft
// goes to the chat under a request id of the panel's own; the chat may still ask for the model in its
// dialog, and the user may close that dialog without sending. So the panel says nothing of a repair
// until the chat tells that this very request went out: only then do the lines of the failure give
// way to the offer's after-select status and chips (and each later decision that still requires the
// repair shows them, `fixChosen`). A request closed unsent leaves the failure, its lines and its chips
// as they were.

import { useEffect, useRef } from "react";
import type { PanelState } from "./panelState";
import { idleSteps, stepsFrom, type FixErrorOffer, type RuntimePanelProps } from "./runtimeTypes";
import type { RuntimeDecisionModel } from "./useRuntimeDecision";

export type ChosenRepairInputs = Pick<
  PanelState,
  "latest" | "fixErrorRef" | "fixChosen" | "setAdvisory" | "setError" | "setPreview" | "setStatus" | "setSteps"
> & { props: Pick<RuntimePanelProps, "repairSent" | "repairCancellation"> };

export function useChosenRepair(s: ChosenRepairInputs, { decisionRef }: Pick<RuntimeDecisionModel, "decisionRef">) {
  const { props, latest, fixErrorRef, fixChosen, setAdvisory, setError, setPreview, setStatus, setSteps } = s;
  // The request handed to the chat, with the offer it was made under, until it is sent or closed.
  const chosen = useRef<{ id: string; offer: FixErrorOffer } | null>(null);

  const chooseFixError = () => {
    const offer = decisionRef.current?.fix_error;
    if (!offer?.available || !fixErrorRef.current) return;
    const id = crypto.randomUUID();
    chosen.current = { id, offer };
    latest.current.onFixError(`${offer.prefix ?? ""}${fixErrorRef.current}${offer.suffix ?? ""}`, undefined, { id });
  };

  // The chat sent the chosen request: the failure is with Kovra now.
  useEffect(() => {
    const request = chosen.current;
    if (request === null || props.repairSent !== request.id) return;
    chosen.current = null;
    fixChosen.current = true;
    setAdvisory("");
    setError("");
    setPreview(null);
    setStatus(request.offer.after_select_message ?? decisionRef.current?.message ?? "");
    setSteps(request.offer.after_select_steps ? stepsFrom(request.offer.after_select_steps) : idleSteps);
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [props.repairSent]);

  // Closed in the chat without sending: nothing was sent, so nothing of the panel changes.
  useEffect(() => {
    if (chosen.current !== null && props.repairCancellation === chosen.current.id) chosen.current = null;
  }, [props.repairCancellation]);

  return { chooseFixError };
}
