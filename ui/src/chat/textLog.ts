// A text that only grows at its end, kept as the pieces it grew by. A long string built by appending
// is held by the page's script engine as a chain of pieces, and the first read of any part of it
// copies the whole chain into one string: a streamed answer of megabytes read once a display frame
// would be copied (and allocated anew) once a frame. Reading from the log copies only the pieces
// that hold the part asked for.

export class TextLog {
  private readonly pieces: string[] = [];
  /** Where each piece ends in the text. */
  private readonly ends: number[] = [];

  get length(): number {
    return this.ends.length > 0 ? this.ends[this.ends.length - 1] : 0;
  }

  append(piece: string): void {
    if (piece.length === 0) return;
    this.pieces.push(piece);
    this.ends.push(this.length + piece.length);
  }

  /** The units from `from` up to `to` (both clamped to the text). */
  slice(from: number, to: number): string {
    const end = Math.min(to, this.length);
    if (from >= end) return "";
    // The first piece that ends after `from`.
    let low = 0;
    let high = this.ends.length - 1;
    while (low < high) {
      const middle = (low + high) >> 1;
      if (this.ends[middle] > from) high = middle;
      else low = middle + 1;
    }
    let text = "";
    for (let index = low; index < this.pieces.length; index += 1) {
      const start = this.ends[index] - this.pieces[index].length;
      if (start >= end) break;
      text += this.pieces[index].slice(Math.max(0, from - start), end - start);
    }
    return text;
  }
}
