import { describe, expect, it } from 'vitest';
import theme from '../styles/theme.css?raw';
import { logOpacity } from './Splash';

describe('boot log opacity', () => {
  it.each([
    [0, 1, false, 0.6],
    [0, 2, false, 0.6],
    [1, 2, false, 1],
    [0, 4, false, 0.6],
    [1, 4, false, 0.7333],
    [2, 4, false, 0.8667],
    [3, 4, false, 1],
    [0, 4, true, 0.8],
    [1, 4, true, 0.8],
    [2, 4, true, 0.8667],
    [3, 4, true, 1],
    [0, 1, true, 0.8],
  ])('line %i of %i (error: %s)', (k, m, error, want) => {
    expect(logOpacity(k, m, error)).toBeCloseTo(want, 4);
  });

  // The colours as the theme defines them, so that a changed token that
  // would make a faded line unreadable fails here and not only in the audit.
  const token = (name: string): number[] => {
    const value = new RegExp(`--${name}:\\s*([^;]+);`).exec(theme)?.[1].trim() ?? '';
    const hex = /^#([0-9a-f]{2})([0-9a-f]{2})([0-9a-f]{2})$/i.exec(value);
    if (hex) return [...hex.slice(1).map((h) => parseInt(h, 16)), 1];
    const parts = /rgba?\(([^)]+)\)/.exec(value)?.[1].split(',').map(Number);
    if (!parts) throw new Error(`no colour for --${name}: ${value}`);
    return parts.length === 3 ? [...parts, 1] : parts;
  };
  const luminance = (rgb: number[]) => {
    const [r, g, b] = rgb.map((c) => {
      const s = c / 255;
      return s <= 0.04045 ? s / 12.92 : ((s + 0.055) / 1.055) ** 2.4;
    });
    return 0.2126 * r + 0.7152 * g + 0.0722 * b;
  };
  // WCAG contrast of a colour at `opacity` over the splash's black.
  const contrast = (colour: number[], opacity: number) => {
    const ground = token('black');
    const alpha = colour[3] * opacity;
    const seen = ground.slice(0, 3).map((g, i) => g + (colour[i] - g) * alpha);
    const [hi, lo] = [luminance(seen), luminance(ground)].sort((a, b) => b - a);
    return (hi + 0.05) / (lo + 0.05);
  };

  it.each([
    ['a plain line', 'text-body', false],
    ['an error line', 'danger', true],
  ] as const)('keeps %s at 4.5:1 at every place, and the newest brighter than the oldest', (_what, colour, error) => {
    for (let m = 1; m <= 4; m++) {
      for (let k = 0; k < m; k++) {
        expect(contrast(token(colour), logOpacity(k, m, error)), `line ${k} of ${m}`).toBeGreaterThanOrEqual(4.5);
      }
    }
    expect(logOpacity(3, 4, error) - logOpacity(0, 4, error)).toBeGreaterThan(0.15);
  });
});
