// What a chat entry shows of attachments and the web: the names of the files sent with it, the links
// to the web sources Kovra used (https only; in the desktop a click opens the user's browser through
// the native side), and the button that opens an attached output for review and Save As.

import { isDesktop } from "../bridge";
import { linkableSources, openWebReference, webSourceText, type WebSource } from "./evidence";

export function EntryExtras(props: {
  attachments?: readonly string[];
  webSources?: readonly WebSource[];
  fileOutputId?: string | null;
  outputDisabled: boolean;
  onOpenOutput: (id: string) => void;
  onError: (failure: unknown) => void;
}) {
  const sources = linkableSources(props.webSources);
  return (
    <>
      {sources.length > 0 && (
        <ul className="web-sources">
          {sources.map((source, index) => (
            <li key={`${source.url}-${index}`}>
              <a
                href={source.url}
                target="_blank"
                rel="noopener noreferrer"
                onClick={(event) => {
                  if (!isDesktop) return;
                  event.preventDefault();
                  openWebReference(source.reference_id ?? "", source.fragment_id ?? "").catch(props.onError);
                }}
              >
                {webSourceText(source)}
              </a>
            </li>
          ))}
        </ul>
      )}
      {props.fileOutputId && (
        <button
          type="button"
          className="file-output"
          disabled={props.outputDisabled}
          onClick={() => props.onOpenOutput(props.fileOutputId as string)}
        >
          ตรวจ Diff / Save As
        </button>
      )}
      {props.attachments && props.attachments.length > 0 && (
        <ul className="entry-attachments">
          {props.attachments.map((name) => (
            <li key={name}>📎 {name}</li>
          ))}
        </ul>
      )}
    </>
  );
}
