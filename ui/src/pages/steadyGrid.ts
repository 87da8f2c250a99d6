// Keeps the library's tiles where they are while the user may be about to
// press one: an install, an update or a connected copy changes the grid
// order, and a second click meant for one tile would land on another.

import { useCallback, useEffect, useLayoutEffect, useRef, useState, type FocusEvent, type RefObject } from 'react';

// The order to show while the grid is held: the held order with tools that
// left dropped and tools that came appended, in the order they are wanted.
export function keepPlaces(held: readonly string[], wanted: readonly string[]): string[] {
  const now = new Set(wanted);
  const kept = held.filter((id) => now.has(id));
  const known = new Set(kept);
  return [...kept, ...wanted.filter((id) => !known.has(id))];
}

// Where the grid begins (the spacer's end) within the scrolled main area.
function gridTop(spacer: HTMLElement): number {
  const scroller = spacer.closest<HTMLElement>('.main');
  return spacer.getBoundingClientRect().bottom - (scroller?.getBoundingClientRect().top ?? 0) + (scroller?.scrollTop ?? 0);
}

export interface SteadyGrid {
  // tool ids in the order to show
  order: string[];
  // the element that holds the spacer and then the grid, with the handlers
  area: RefObject<HTMLDivElement | null>;
  // takes up what the content above the grid gives up while held
  spacer: RefObject<HTMLDivElement | null>;
  handlers: {
    onPointerEnter: () => void;
    onPointerMove: () => void;
    onPointerLeave: () => void;
    onFocus: () => void;
    onBlur: (e: FocusEvent<HTMLDivElement>) => void;
  };
}

// The grid is held while the pointer is over it or the keyboard focus is in
// it (a control focused by a click does not count: the pointer decides then).
// While held, the tiles keep their order, and the grid keeps its place on
// screen when the content above it changes height (the featured card turns
// from one kind into another): what it loses is made up by a spacer, what it
// gains by scrolling the same distance. Once released, the wanted order
// shows.
export function useSteadyGrid(wanted: readonly string[]): SteadyGrid {
  const area = useRef<HTMLDivElement>(null);
  const spacer = useRef<HTMLDivElement>(null);
  const [held, setHeld] = useState<string[] | null>(null);
  const pointerIn = useRef(false);
  const order = held ? keepPlaces(held, wanted) : [...wanted];
  const shownRef = useRef(order);
  shownRef.current = order;
  // the grid's top within the scrolled content, noted when the hold began
  const anchor = useRef<number | null>(null);

  const pointerOver = () => pointerIn.current || !!area.current?.matches(':hover');
  const keyboardIn = () => !!area.current?.querySelector(':focus-visible');
  // The place is noted when the event that holds the grid comes, as the user
  // sees it: a click may follow before the page renders again, and what it
  // changes is to be made up for.
  const hold = useCallback(() => {
    if (anchor.current === null && spacer.current) anchor.current = gridTop(spacer.current);
    setHeld((h) => h ?? shownRef.current);
  }, []);

  // An order that changes under a pointer resting on the grid (the grid was
  // shown under it and no pointer event came since) is held at once, before
  // anything is painted. A hold whose reason went without an event (the
  // focused button gave way to a progress bar) ends.
  const wantedKey = wanted.join('\n');
  const lastKey = useRef(wantedKey);
  const lastShown = useRef(order);
  useLayoutEffect(() => {
    const before = lastShown.current;
    lastShown.current = shownRef.current;
    const changed = lastKey.current !== wantedKey;
    lastKey.current = wantedKey;
    const used = pointerOver() || keyboardIn();
    if (held && !used) setHeld(null);
    else if (!held && changed && used) setHeld(before);
  });

  useLayoutEffect(() => {
    const s = spacer.current;
    if (!s) return;
    const scroller = s.closest<HTMLElement>('.main');
    if (!held) {
      anchor.current = null;
      s.style.height = '';
      return;
    }
    const top = gridTop(s);
    if (anchor.current === null) {
      anchor.current = top;
      return;
    }
    const drift = top - anchor.current;
    if (Math.abs(drift) < 0.5) return;
    const pad = s.getBoundingClientRect().height;
    if (drift < 0) {
      s.style.height = `${pad - drift}px`;
      return;
    }
    const taken = Math.min(pad, drift);
    s.style.height = `${pad - taken}px`;
    const rest = drift - taken;
    if (rest > 0 && scroller) {
      scroller.scrollTop += rest;
      anchor.current += rest;
    }
  });

  // While held, every move of the pointer says whether it is still over the
  // grid: an engine that sends the grid no pointerleave when the control
  // under the pointer was replaced (a button gave way to a progress bar)
  // still ends the hold once the pointer goes elsewhere, or out of the window.
  useEffect(() => {
    if (!held) return;
    const moved = (e: PointerEvent) => {
      const inside = e.target instanceof Node && !!area.current?.contains(e.target);
      pointerIn.current = inside;
      if (!inside && !keyboardIn()) setHeld(null);
    };
    const out = (e: PointerEvent) => {
      if (e.relatedTarget !== null) return;
      pointerIn.current = false;
      if (!keyboardIn()) setHeld(null);
    };
    document.addEventListener('pointermove', moved, true);
    document.addEventListener('pointerout', out, true);
    return () => {
      document.removeEventListener('pointermove', moved, true);
      document.removeEventListener('pointerout', out, true);
    };
  }, [held]);

  // A window resized while held moves the grid for reasons of its own; the
  // place to keep is then wherever it went.
  useLayoutEffect(() => {
    const rebase = () => (anchor.current = null);
    window.addEventListener('resize', rebase);
    return () => window.removeEventListener('resize', rebase);
  }, []);

  const handlers = {
    onPointerEnter: () => {
      pointerIn.current = true;
      hold();
    },
    onPointerMove: () => {
      if (pointerIn.current) return;
      pointerIn.current = true;
      hold();
    },
    // The event is the word that the pointer left: an engine may still count
    // the grid as hovered while it is dispatched.
    onPointerLeave: () => {
      pointerIn.current = false;
      if (!keyboardIn()) setHeld(null);
    },
    onFocus: () => {
      if (keyboardIn()) hold();
    },
    onBlur: (e: FocusEvent<HTMLDivElement>) => {
      if (e.relatedTarget instanceof Node && e.currentTarget.contains(e.relatedTarget)) return;
      if (!pointerOver()) setHeld(null);
    },
  };
  return { order, area, spacer, handlers };
}
