// The chat view as the frame mounts it, for component tests: the frame's composer text and Setting
// flag held in state, every other callback a no-op unless the test gives its own.
import { useState } from "react";
import { ChatView, type ChatViewProps } from "../chat/ChatView";

export const testProject = { id: "project-1", name: "demo", root: "/home/u/demo", files: [], scanLimited: false };

export function ChatViewHarness(props: Partial<ChatViewProps>) {
  const [input, setInput] = useState("");
  const [settingsOpen, setSettingsOpen] = useState(false);
  return (
    <ChatView
      project={testProject}
      fixErrorRequest={null}
      onFixErrorConsumed={() => {}}
      onFixErrorCancelled={() => {}}
      input={input}
      onInputChange={setInput}
      onReport={() => {}}
      onConnectionStatus={() => {}}
      onChooseProject={() => {}}
      developerToolsOpen={false}
      onToggleDeveloperTools={() => {}}
      settingsOpen={settingsOpen}
      setSettingsOpen={setSettingsOpen}
      onApplying={() => {}}
      onApplied={() => {}}
      {...props}
    />
  );
}
