// Received text waiting to be shown, kept as the pieces it arrived in. Taking from the front never
// copies or slices the whole queue: a long answer would otherwise be copied once a frame, and every
// piece cut out of such a copy would keep the whole copy alive.

export class TextQueue {
  private pieces: string[] = [];
  private start = 0;
  private size = 0;

  get length(): number {
    return this.size;
  }

  push(piece: string): void {
    if (piece.length === 0) return;
    this.pieces.push(piece);
    this.size += piece.length;
  }

  /** The first `units` units (all of them when fewer are queued), without removing them. */
  head(units: number): string {
    return this.range(0, units);
  }

  /** The units from `from` up to `to` (or the end), without removing them. */
  range(from: number, to: number): string {
    let text = "";
    let at = 0;
    for (let index = this.start; index < this.pieces.length && at < to; index += 1) {
      const piece = this.pieces[index];
      const end = at + piece.length;
      if (end > from) text += piece.slice(Math.max(0, from - at), Math.min(piece.length, to - at));
      at = end;
    }
    return text;
  }

  /** The last `units` units (all of them when fewer are queued), and where they start in the queue. */
  tail(units: number): { text: string; offset: number } {
    let text = "";
    let index = this.pieces.length;
    while (index > this.start && text.length < units) {
      index -= 1;
      text = this.pieces[index] + text;
    }
    if (text.length > units) text = text.slice(text.length - units);
    return { text, offset: this.size - text.length };
  }

  /** Removes and returns the first `units` units. */
  take(units: number): string {
    let taken = "";
    while (taken.length < units && this.start < this.pieces.length) {
      const piece = this.pieces[this.start];
      const wanted = units - taken.length;
      if (piece.length <= wanted) {
        taken += piece;
        this.start += 1;
      } else {
        taken += piece.slice(0, wanted);
        this.pieces[this.start] = piece.slice(wanted);
      }
    }
    this.size -= taken.length;
    if (this.start > 1_024 && this.start * 2 > this.pieces.length) {
      this.pieces = this.pieces.slice(this.start);
      this.start = 0;
    }
    return taken;
  }
}
