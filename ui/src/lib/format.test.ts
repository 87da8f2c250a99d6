import { describe, expect, it, vi } from 'vitest';
import { errorText, formatDate, formatRate, formatSize, formatTimeLeft, joinNames, percentOf } from './format';

const MB = 1048576;

describe('formatSize', () => {
  it.each([
    [undefined, '0 MB'],
    [null, '0 MB'],
    [0, '0 MB'],
    [-5, '0 MB'],
    [1, '1 KB'],
    [500, '1 KB'],
    [1536, '2 KB'],
    [300 * 1024, '300 KB'],
    [MB, '1.0 MB'],
    [1.25 * MB, '1.3 MB'],
    [9.94 * MB, '9.9 MB'],
    [15 * MB, '15 MB'],
    [15.6 * MB, '16 MB'],
    [1023 * MB, '1023 MB'],
    [1024 * MB, '1.0 GB'],
    [2.5 * 1024 * MB, '2.5 GB'],
  ])('%j bytes read %j', (bytes, text) => {
    expect(formatSize(bytes as number | undefined)).toBe(text);
  });
});

describe('percentOf', () => {
  it.each([
    [10, 0, 0],
    [10, undefined, 0],
    [10, -4, 0],
    [0, 100, 0],
    [1, 3, 33],
    [2, 3, 67],
    [50, 100, 50],
    [100, 100, 100],
    [250, 100, 100],
    [undefined, 100, 0],
  ])('%j of %j is %j', (received, total, want) => {
    expect(percentOf(received as number | undefined, total as number | undefined)).toBe(want);
  });
});

describe('errorText', () => {
  it.each([
    ['Package failed its checksum. Nothing was installed', 'Package failed its checksum. Nothing was installed'],
    [new Error('boom'), 'boom'],
    [{ message: 'from an object' }, 'from an object'],
    [{ code: 3 }, '{"code":3}'],
    [42, '42'],
    [null, 'null'],
    [undefined, 'undefined'],
  ])('%j reads %j', (input, want) => {
    expect(errorText(input)).toBe(want);
  });
});

describe('formatDate', () => {
  const expected = (d: Date) => d.toLocaleDateString(undefined, { year: 'numeric', month: 'short', day: 'numeric' });

  it.each([[undefined], [null], [''], ['not a date'], [Number.NaN], ['2026-02-30'], ['2026-13-01']])('%j gives "-"', (value) => {
    expect(formatDate(value as string | undefined)).toBe('-');
  });

  it('reads a number as seconds since 1970', () => {
    const seconds = Date.UTC(2026, 6, 26, 12) / 1000;
    const text = formatDate(seconds);
    expect(text).toBe(expected(new Date(seconds * 1000)));
    expect(text).toContain('2026');
  });

  it('parses a date text', () => {
    const text = formatDate('2026-03-14T12:00:00Z');
    expect(text).toBe(expected(new Date('2026-03-14T12:00:00Z')));
    expect(text).toContain('2026');
    expect(text).toContain('14');
  });

  it.each(['America/Los_Angeles', 'Pacific/Auckland', 'UTC'])('shows a bare calendar date as that day in %s', (zone) => {
    vi.stubEnv('TZ', zone);
    try {
      expect(formatDate('2026-07-26')).toBe(expected(new Date(2026, 6, 26)));
      expect(new Date(2026, 6, 26).getDate()).toBe(26);
    } finally {
      vi.unstubAllEnvs();
    }
  });
});

describe('joinNames', () => {
  it.each([
    [[], ''],
    [['Fabricor'], 'Fabricor'],
    [['Fabricor', 'Liverant'], 'Fabricor and Liverant'],
    [['Fabricor', 'Liverant', 'Pixdraw'], 'Fabricor, Liverant and Pixdraw'],
    [['A', 'B', 'C', 'D'], 'A, B, C and D'],
  ])('%j reads %j', (names, want) => {
    expect(joinNames(names)).toBe(want);
  });
});

describe('download pace', () => {
  it.each([
    [1.2 * MB, '1.2 MB/s'],
    [850 * 1024, '850 KB/s'],
    [300, '1 KB/s'],
    [12 * MB, '12 MB/s'],
  ])('a rate of %j bytes a second reads %j', (rate, want) => {
    expect(formatRate(rate)).toBe(want);
  });

  it.each([
    [0, '1 s left'],
    [0.2, '1 s left'],
    [5.1, '6 s left'],
    [59, '59 s left'],
    [59.5, '1 min left'],
    [89, '1 min left'],
    [91, '2 min left'],
    [59 * 60, '59 min left'],
    [3600, '1 h left'],
    [3600 + 20 * 60, '1 h 20 min left'],
    [26 * 3600 + 60, '26 h 1 min left'],
  ])('%j seconds read %j', (seconds, want) => {
    expect(formatTimeLeft(seconds)).toBe(want);
  });
});
