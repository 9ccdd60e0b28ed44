// The items of the top bar's menus and when each is on. The frame owns the state and the actions and
// passes them in; the drop-down behaviour itself lives in MenuBar.

import { isDirty, type OpenDocument } from "../editor/documents";
import { MenuBar, type Menu } from "./MenuBar";

export interface MainMenuProps {
  /** Off outside the desktop window and while another project action, a save or a run is going. */
  projectActionsOff: boolean;
  hasProject: boolean;
  activeDocument: OpenDocument | null;
  anyDirty: boolean;
  saving: boolean;
  runtimeBusy: boolean;
  chatBusy: boolean;
  usageVisible: boolean;
  onOpenProject: () => void;
  onImport: () => void;
  onExport: () => void;
  onSave: () => void;
  onSaveAll: () => void;
  onExit: () => void;
  onRevert: () => void;
  onCloseDocument: (document: OpenDocument) => void;
  onSettings: () => void;
  onQuestionProbe: () => void;
  onToggleDeveloperPanel: () => void;
  onToggleUsage: () => void;
  onAbout: () => void;
}

function mainMenus(props: MainMenuProps): Menu[] {
  const { projectActionsOff, activeDocument, saving, runtimeBusy } = props;
  return [
    {
      title: "File",
      items: [
        { label: "เปิดโปรเจกต์", disabled: projectActionsOff, run: props.onOpenProject },
        { label: "นำเข้าต้นร่าง…", disabled: projectActionsOff, run: props.onImport },
        {
          label: "ส่งออกต้นร่าง เป็นไฟล์ .txt…",
          disabled: projectActionsOff || !props.hasProject,
          run: props.onExport,
        },
        { label: "Save", disabled: !activeDocument || saving || runtimeBusy, run: props.onSave },
        { label: "Save All", disabled: !props.anyDirty || saving || runtimeBusy, run: props.onSaveAll },
        { label: "Exit", disabled: false, run: props.onExit },
      ],
    },
    {
      title: "Edit",
      items: [
        {
          label: "คืนร่างไฟล์",
          disabled: !activeDocument || !isDirty(activeDocument) || saving || runtimeBusy,
          run: props.onRevert,
        },
        {
          label: "ปิดไฟล์",
          disabled: !activeDocument || saving,
          run: () => activeDocument && props.onCloseDocument(activeDocument),
        },
      ],
    },
    {
      title: "Tools",
      items: [
        { label: "Setting", disabled: props.chatBusy || saving, run: props.onSettings },
        { label: "Terminal / Output", disabled: false, run: props.onToggleDeveloperPanel },
        {
          label: props.usageVisible ? "ย่อ Token Usage" : "เปิด Token Usage",
          disabled: false,
          run: props.onToggleUsage,
        },
        { label: "ทดสอบคำตอบคำถาม", disabled: props.chatBusy || saving, run: props.onQuestionProbe },
      ],
    },
    { title: "Help", items: [{ label: "About Kovra", disabled: false, run: props.onAbout }] },
  ];
}

export function MainMenu(props: MainMenuProps) {
  return <MenuBar menus={mainMenus(props)} />;
}
