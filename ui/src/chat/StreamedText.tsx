// The text of a chat entry. A long answer is laid out in blocks that end after a line break, so
// while it streams only its last block changes: the blocks before it keep their nodes and their
// layout. Blocks out of view are not laid out at all (styles.css: content-visibility). A render
// takes at most a bounded amount of new text into the blocks (textBlocks.ts) and the rest in the
// display frames that follow, so a frame that reveals a megabyte at once does not stall the page
// while it is laid out; the whole text is always in the page in the end, for selection and search.

import { memo, useEffect, useRef, useState } from "react";
import { frameClock } from "./frameClock";
import { kBlockUnits, TextBlocks } from "./textBlocks";
import type { TextLog } from "./textLog";

export { blockEnds, kBlockUnits, kLongestBlockUnits } from "./textBlocks";

const Block = memo(function Block({ text }: { text: string }) {
  return <span className="entry-text-block">{text}</span>;
});

/** A group of finished blocks: a full group keeps its array, so its render is skipped. */
const BlockGroup = memo(function BlockGroup({ blocks }: { blocks: readonly string[] }) {
  return (
    <>
      {blocks.map((block, index) => (
        <Block key={index} text={block} />
      ))}
    </>
  );
});

export interface StreamedTextProps {
  text: string;
  /** The text's log while it grows by streamed pieces; its first `text.length` units are `text`. */
  streamed?: TextLog;
}

export function StreamedText({ text, streamed }: StreamedTextProps) {
  const blocks = useRef<TextBlocks | null>(null);
  const [, setFrame] = useState(0);
  const long = text.length > kBlockUnits;
  if (!long) blocks.current = null;
  else blocks.current ??= new TextBlocks();
  const caughtUp = blocks.current?.update(text, streamed) ?? true;

  // The rest of the text is taken in at the next display frame.
  useEffect(() => {
    if (caughtUp) return;
    return frameClock.schedule(() => setFrame((count) => count + 1));
  });

  if (!blocks.current) return <pre className="entry-text">{text}</pre>;
  const { groups, tail } = blocks.current;
  return (
    <pre className="entry-text">
      {groups.map((group, index) => (
        <BlockGroup key={index} blocks={group} />
      ))}
      {tail !== "" && <Block text={tail} />}
    </pre>
  );
}
