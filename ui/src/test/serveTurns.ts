// Serves chat turns on the fake bridge for the chat view's tests: each service route answers from a
// queue of scripted steps (see scriptedService), and a step given as a promise answers when the test
// releases it.
import { bridge } from "./installFakeBridge";
import { apiError, type Step } from "./scriptedService";

export function serve(script: Record<string, (Step | Promise<Step>)[]>) {
  const answer = async (args: Record<string, unknown>, stream: boolean) => {
    const step = await script[args.route as string]?.shift();
    if (!step) throw apiError("NO_SCRIPT", "not_sent");
    const channel = bridge.channel(args);
    for (const stage of step.progress ?? []) channel.send({ event: "progress", stage });
    if (stream) {
      channel.send({ streamId: args.requestId, sequence: 0, event: "started", text: null });
      (step.deltas ?? []).forEach((text, sequence) => channel.send({ streamId: args.requestId, sequence, event: "delta", text }));
    }
    if (step.fail !== undefined) throw step.fail;
    return stream ? { body: step.reply, timing: { totalMs: 1 } } : { body: step.reply, totalMs: 1 };
  };
  bridge.handlers.api_post = (args) => answer(args, false);
  bridge.handlers.api_stream = (args) => answer(args, true);
  bridge.handlers.cancel_api_request = () => null;
}
