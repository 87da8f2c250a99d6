import { describe, expect, it } from 'vitest';
import { logOpacity } from './Splash';

describe('boot log opacity', () => {
  it.each([
    [0, 1, 0.35],
    [0, 2, 0.35],
    [1, 2, 0.9],
    [0, 4, 0.35],
    [1, 4, 0.5333],
    [2, 4, 0.7167],
    [3, 4, 0.9],
  ])('line %i of %i', (k, m, want) => {
    expect(logOpacity(k, m)).toBeCloseTo(want, 4);
  });
});
