// Outline icons drawn in the current text colour.

export type IconName =
  | "folder"
  | "chat"
  | "code"
  | "terminal"
  | "refresh"
  | "arrow"
  | "chart"
  | "settings"
  | "plus"
  | "chevron"
  | "close";

const paths: Record<IconName, string[]> = {
  folder: ["M3 7a2 2 0 0 1 2-2h4l2 2h8a2 2 0 0 1 2 2v8a2 2 0 0 1-2 2H5a2 2 0 0 1-2-2z"],
  chat: ["M4 5h16v11H9l-5 4z"],
  code: ["M9 8l-4 4 4 4", "M15 8l4 4-4 4"],
  terminal: ["M4 5h16v14H4z", "M8 10l3 2-3 2", "M13 15h3"],
  refresh: ["M20 11a8 8 0 1 0-2.3 5.7", "M20 5v6h-6"],
  arrow: ["M5 12h14", "M13 6l6 6-6 6"],
  chart: ["M5 19V11", "M12 19V5", "M19 19v-6"],
  settings: [
    "M12 15a3 3 0 1 0 0-6 3 3 0 0 0 0 6z",
    "M19 12a7 7 0 0 0-.1-1.2l2-1.5-2-3.4-2.3.9a7 7 0 0 0-2-1.2L14.2 3h-4l-.4 2.6a7 7 0 0 0-2 1.2l-2.4-.9-2 3.4 2 1.5a7 7 0 0 0 0 2.4l-2 1.5 2 3.4 2.4-.9a7 7 0 0 0 2 1.2l.4 2.6h4l.4-2.6a7 7 0 0 0 2-1.2l2.3.9 2-3.4-2-1.5c.1-.4.1-.8.1-1.2z",
  ],
  plus: ["M12 5v14", "M5 12h14"],
  chevron: ["M9 6l6 6-6 6"],
  close: ["M6 6l12 12", "M18 6L6 18"],
};

export function Icon({ name, size = 18 }: { name: string; size?: number }) {
  const drawn = (Object.prototype.hasOwnProperty.call(paths, name) ? name : "code") as IconName;
  return (
    <svg
      className="icon"
      width={size}
      height={size}
      viewBox="0 0 24 24"
      fill="none"
      stroke="currentColor"
      strokeWidth={1.5}
      strokeLinecap="round"
      strokeLinejoin="round"
      aria-hidden="true"
      focusable="false"
    >
      {paths[drawn].map((d) => (
        <path key={d} d={d} />
      ))}
    </svg>
  );
}
