import { describe, expect, it } from 'vitest';
import { RATE_MIN_SPAN_MS, RATE_WINDOW_MS, RateMeter } from './rate';

const MB = 1048576;

// Feeds [ms, bytes] samples and answers the rate after the last one.
function rateAfter(samples: [number, number][]) {
  const meter = new RateMeter();
  for (const [at, bytes] of samples) meter.add(at, bytes);
  return meter.rate();
}

describe('RateMeter', () => {
  it.each<[string, [number, number][], number | undefined]>([
    ['no samples', [], undefined],
    ['one sample', [[0, MB]], undefined],
    ['a watch shorter than the shortest span', [[0, 0], [RATE_MIN_SPAN_MS - 1, MB]], undefined],
    ['a steady megabyte a second', [[0, 0], [500, MB / 2], [1000, MB], [1500, 1.5 * MB], [2000, 2 * MB]], MB],
    ['a resumed download counts only what arrives now', [[0, 89 * MB], [2000, 91 * MB]], MB],
    ['nothing new over the window', [[0, MB], [1000, MB], [2000, MB]], undefined],
    ['a download that started over', [[0, 0], [2000, 4 * MB], [2500, MB / 2], [3000, MB]], undefined],
    ['a restart that has been watched long enough again', [[0, 0], [2000, 4 * MB], [2500, 0], [4500, 2 * MB]], MB],
  ])('%s', (_label, samples, want) => {
    const rate = rateAfter(samples);
    if (want === undefined) expect(rate).toBeUndefined();
    else expect(rate).toBeCloseTo(want, 0);
  });

  it('follows the last few seconds, not the whole download', () => {
    const meter = new RateMeter();
    // ten seconds at 4 MB/s, then 1 MB/s
    let bytes = 0;
    for (let at = 0; at <= 10000; at += 250) {
      meter.add(at, bytes);
      bytes += MB;
    }
    expect(meter.rate()).toBeCloseTo(4 * MB, 0);
    for (let at = 10250; at <= 10000 + RATE_WINDOW_MS; at += 250) {
      bytes += MB / 4;
      meter.add(at, bytes);
    }
    // the window now holds only the slower part (and one sample at its edge)
    expect(meter.rate()! / MB).toBeGreaterThan(0.95);
    expect(meter.rate()! / MB).toBeLessThan(1.25);
  });
});
