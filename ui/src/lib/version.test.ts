import { describe, expect, it } from 'vitest';
import { isNewer, parseVersion } from './version';

describe('parseVersion', () => {
  it.each([
    ['1.2.3', [1, 2, 3]],
    ['1.0.0-beta', [1, 0, 0, 0]],
    ['2.1+build.7', [2, 1, 0, 7]],
    ['v2', [0]],
    ['', [0]],
    [undefined, [0]],
    [null, [0]],
    [' 4. 5x', [4, 5]],
    ['10rc1.3', [10, 3]],
    ['1..2', [1, 0, 2]],
  ])('%j gives %j', (text, pieces) => {
    expect(parseVersion(text as string | undefined)).toEqual(pieces);
  });
});

describe('isNewer', () => {
  it.each([
    ['1.10', '1.9', true],
    ['1.9', '1.10', false],
    ['1.0', '1', false],
    ['1', '1.0', false],
    ['1.0.0-beta', '1.0.0', false],
    ['1.0.0', '1.0.0-beta', false],
    ['2.0', '2.0.0', false],
    ['2.0.0', '2.0', false],
    ['2.0.1', '2.0', true],
    ['2.0', '2.0.1', false],
    ['v2', '0', false],
    ['1', 'v2', true],
    ['0.0.1', '', true],
    ['', '0.0.0', false],
    ['1.2.3-4', '1.2.3', true],
    ['3.0.0', '2.99.99', true],
    ['1.2', '1.2', false],
  ])('%j newer than %j is %s', (a, b, want) => {
    expect(isNewer(a, b)).toBe(want);
  });
});
