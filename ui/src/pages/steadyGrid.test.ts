import { describe, expect, it } from 'vitest';
import { keepPlaces } from './steadyGrid';

describe('keepPlaces', () => {
  it.each([
    ['a new order changes nothing while held', ['a', 'b', 'c'], ['c', 'a', 'b'], ['a', 'b', 'c']],
    ['a tool that left drops out', ['a', 'b', 'c'], ['c', 'a'], ['a', 'c']],
    ['a tool that came goes last', ['a', 'b'], ['b', 'n', 'a'], ['a', 'b', 'n']],
    ['tools that came keep their wanted order', ['a'], ['y', 'a', 'x'], ['a', 'y', 'x']],
    ['nothing held, nothing wanted', [], [], []],
    ['built-in property names are plain ids', ['constructor', '__proto__'], ['__proto__', 'toString', 'constructor'], ['constructor', '__proto__', 'toString']],
  ])('%s', (_what, held, wanted, shown) => {
    expect(keepPlaces(held, wanted)).toEqual(shown);
  });
});
