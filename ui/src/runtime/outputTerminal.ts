// The run output's buffer and its text area. Output is gathered here and appended to the read-only
// text area at most once per 40 ms, outside React's render and only the part not yet shown, so heavy
// output neither re-renders the panel nor rewrites what is already on screen. The native side ends a run whose output passes 4 MiB; the page keeps the same bound, so a
// misbehaving channel cannot grow the page without end: text past it is dropped with one note.

const kFlushDelayMs = 40;
const kFollowDistancePx = 40;
// 4 MiB of output plus room for the stream headers the panel writes between blocks.
export const kTerminalLimit = 4 * 1024 * 1024 + 64 * 1024;
export const kTerminalCutNote = "\n[Output เกินขนาดที่หน้าต่างแสดงได้ · ข้อความหลังจากนี้ไม่แสดง]\n";

export class OutputTerminal {
  private buffer = "";
  private cut = false;
  private timer: ReturnType<typeof setTimeout> | null = null;
  private lastStream: string | null = null;
  private follow = true;
  // How much of the buffer the text area holds; -1 when it must be written afresh.
  private shown = -1;
  private areaElement: HTMLTextAreaElement | null = null;

  /** Tells the view whether there is anything to copy, once per flush. */
  constructor(private readonly onHasText: (hasText: boolean) => void) {}

  get text(): string {
    return this.buffer;
  }

  /** The text area the buffer is shown in (a new one receives the whole buffer at the next flush). */
  set area(element: HTMLTextAreaElement | null) {
    if (element !== this.areaElement) this.shown = -1;
    this.areaElement = element;
  }

  get area(): HTMLTextAreaElement | null {
    return this.areaElement;
  }

  write(text: string): void {
    if (this.cut) return;
    if (this.buffer.length + text.length > kTerminalLimit) {
      this.buffer += text.slice(0, Math.max(0, kTerminalLimit - this.buffer.length)) + kTerminalCutNote;
      this.cut = true;
    } else {
      this.buffer += text;
    }
    if (this.timer === null) this.timer = setTimeout(() => this.flush(), kFlushDelayMs);
  }

  /** Output of one stream; a header line marks each change of stream. */
  writeStream(stream: string, text: string): void {
    if (stream !== this.lastStream) {
      this.write(`\n[${stream}]\n`);
      this.lastStream = stream;
    }
    this.write(text);
  }

  /** Empties the buffer and starts following the end again (a new run). */
  reset(text = ""): void {
    this.buffer = text;
    this.cut = false;
    this.lastStream = null;
    this.follow = true;
    this.shown = -1;
  }

  flush(): void {
    if (this.timer !== null) clearTimeout(this.timer);
    this.timer = null;
    this.onHasText(this.buffer !== "");
    const area = this.area;
    if (!area) return;
    const kept = area.scrollTop;
    if (this.shown < 0 || area.value.length !== this.shown) {
      area.value = this.buffer;
    } else if (this.buffer.length > this.shown) {
      area.setRangeText(this.buffer.slice(this.shown), this.shown, this.shown, "preserve");
    }
    this.shown = this.buffer.length;
    area.scrollTop = this.follow ? area.scrollHeight : kept;
  }

  /** The user scrolled: follow the end again exactly when the view is near the bottom. */
  scrolled(): void {
    const area = this.area;
    if (area) this.follow = area.scrollHeight - area.scrollTop - area.clientHeight < kFollowDistancePx;
  }

  dispose(): void {
    if (this.timer !== null) clearTimeout(this.timer);
    this.timer = null;
  }
}
