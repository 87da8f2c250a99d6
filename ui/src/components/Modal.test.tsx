import { cleanup, fireEvent, render, screen } from '@testing-library/react';
import { useState } from 'react';
import { afterEach, describe, expect, it } from 'vitest';
import { Modal } from './Modal';

// A page with a control that opens a confirm dialog, and one beside it.
function Page() {
  const [open, setOpen] = useState(false);
  return (
    <div>
      <nav>
        <button type="button">Elsewhere</button>
      </nav>
      <main>
        <button type="button" onClick={() => setOpen(true)}>
          Remove
        </button>
        {open && (
          <Modal
            title="Remove it"
            body="Sure?"
            onClose={() => setOpen(false)}
            actions={
              <>
                <button type="button" data-autofocus onClick={() => setOpen(false)}>
                  Cancel
                </button>
                <button type="button">Remove for good</button>
              </>
            }
          />
        )}
      </main>
    </div>
  );
}

afterEach(cleanup);

describe('confirm dialog', () => {
  // Where the first focus lands needs a layout (jsdom has none); the browser
  // tests check that it is Cancel.
  it('leaves only itself live, and hands the focus back on Escape', () => {
    render(<Page />);
    const opener = screen.getByRole('button', { name: 'Remove' });
    opener.focus();
    fireEvent.click(opener);
    expect(screen.getByRole('dialog').contains(document.activeElement)).toBe(true);
    const live = [...document.querySelectorAll('button')].filter((b) => !b.closest('[inert]'));
    expect(live.map((b) => b.textContent)).toEqual(['Cancel', 'Remove for good']);
    fireEvent.keyDown(window, { key: 'Escape' });
    expect(screen.queryByRole('dialog')).toBeNull();
    expect(document.querySelectorAll('[inert]')).toHaveLength(0);
    expect(document.activeElement).toBe(opener);
  });

  it('hands the focus back after Cancel too', () => {
    render(<Page />);
    const opener = screen.getByRole('button', { name: 'Remove' });
    opener.focus();
    fireEvent.click(opener);
    fireEvent.click(screen.getByRole('button', { name: 'Cancel' }));
    expect(screen.queryByRole('dialog')).toBeNull();
    expect(document.activeElement).toBe(opener);
  });
});
