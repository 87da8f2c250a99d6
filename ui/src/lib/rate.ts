// The rate of a download, smoothed over its last few seconds of progress
// events. A resumed download counts only what arrives now, not the part it
// starts from.

// How far back the rate looks.
export const RATE_WINDOW_MS = 5000;
// How long a download must have been watched before its rate means anything.
export const RATE_MIN_SPAN_MS = 1500;

interface Sample {
  at: number;
  bytes: number;
}

export class RateMeter {
  private samples: Sample[] = [];

  // `bytes` is the download's count so far at time `at` (milliseconds).
  add(at: number, bytes: number): void {
    const last = this.samples[this.samples.length - 1];
    // Fewer bytes than before: the download started over.
    if (last && (bytes < last.bytes || at < last.at)) this.samples = [];
    this.samples.push({ at, bytes });
    // Keep one sample from before the window, so the window is spanned whole.
    while (this.samples.length > 2 && this.samples[1].at <= at - RATE_WINDOW_MS) this.samples.shift();
  }

  // Bytes a second, or undefined while there is no sensible estimate: too
  // short a watch, or nothing arrived over the window.
  rate(): number | undefined {
    const first = this.samples[0];
    const last = this.samples[this.samples.length - 1];
    if (!first || !last) return undefined;
    const span = last.at - first.at;
    const bytes = last.bytes - first.bytes;
    if (span < RATE_MIN_SPAN_MS || bytes <= 0) return undefined;
    return (bytes * 1000) / span;
  }
}
