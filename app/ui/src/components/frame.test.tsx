import { StrictMode, useState } from 'react';
import { cleanup, fireEvent, render, screen } from '@testing-library/react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { CrashScreen } from './CrashScreen';
import { Icon, ICON_NAMES } from './Icon';
import { Check, Modal } from './Modal';

afterEach(() => {
  cleanup();
  document.documentElement.setAttribute('lang', 'bn');
});

describe('Icon', () => {
  it('knows its 22 names and draws `other` for any other', () => {
    expect(ICON_NAMES.sort()).toEqual(
      ['add', 'play', 'pause', 'pauseAll', 'playAll', 'trash', 'gear', 'folder', 'file', 'all', 'video', 'music', 'compressed', 'documents', 'programs', 'images', 'other', 'unfinished', 'finished', 'torrent', 'share', 'link'].sort(),
    );
    const { container } = render(
      <>
        <Icon name="gear" />
        <Icon name="nonsense" size={15} />
      </>,
    );
    const [gear, other] = [...container.querySelectorAll('svg')];
    expect([gear.getAttribute('data-icon'), gear.getAttribute('width'), gear.getAttribute('aria-hidden'), gear.getAttribute('stroke-width')]).toEqual(['gear', '18', 'true', '1.8']);
    expect([other.getAttribute('data-icon'), other.getAttribute('width')]).toEqual(['other', '15']);
  });
});

describe('Modal and Check', () => {
  function Harness({ onClose }: { onClose: () => void }) {
    const [on, setOn] = useState(false);
    return (
      <Modal title="Title here" onClose={onClose}>
        <Check label="Tick me" checked={on} onChange={setOn} />
        <input aria-label="field" />
      </Modal>
    );
  }

  it('closes on Escape from anywhere and on a press of the overlay itself only', () => {
    const onClose = vi.fn();
    render(
      <StrictMode>
        <Harness onClose={onClose} />
      </StrictMode>,
    );
    expect(screen.getByRole('dialog', { name: 'Title here' })).toBeTruthy();
    fireEvent.mouseDown(screen.getByRole('dialog'));
    fireEvent.mouseDown(screen.getByText('Tick me'));
    expect(onClose).not.toHaveBeenCalled();
    fireEvent.keyDown(screen.getByLabelText('field'), { key: 'Escape' });
    expect(onClose).toHaveBeenCalledTimes(1);
    fireEvent.mouseDown(document.querySelector('.overlay')!);
    expect(onClose).toHaveBeenCalledTimes(2);
  });

  it('keeps Tab and Shift+Tab inside, also as WebKitGTK reports Shift+Tab', () => {
    render(<Harness onClose={() => undefined} />);
    const first = screen.getByLabelText('Tick me');
    const last = screen.getByLabelText('field');
    expect(document.activeElement).toBe(first);
    // [what the key event says, where the focus starts, where it must go]
    const cases: [KeyboardEventInit, HTMLElement, HTMLElement][] = [
      [{ key: 'Tab', code: 'Tab', shiftKey: true }, first, last],
      [{ key: 'Unidentified', code: 'Tab', shiftKey: true }, first, last],
      [{ key: 'Unidentified', code: 'Tab', shiftKey: true }, last, first],
      [{ key: 'Tab', code: 'Tab' }, last, first],
    ];
    for (const [init, from, to] of cases) {
      from.focus();
      const event = new KeyboardEvent('keydown', { ...init, bubbles: true, cancelable: true });
      from.dispatchEvent(event);
      expect([init, document.activeElement, event.defaultPrevented]).toEqual([init, to, true]);
    }
  });

  it('binds the check box row to its value', () => {
    render(<Harness onClose={() => undefined} />);
    const box = screen.getByLabelText('Tick me') as HTMLInputElement;
    expect(box.checked).toBe(false);
    fireEvent.click(screen.getByText('Tick me'));
    expect(box.checked).toBe(true);
  });

  it('stops listening when it goes away', () => {
    const onClose = vi.fn();
    const view = render(<Harness onClose={onClose} />);
    view.unmount();
    fireEvent.keyDown(window, { key: 'Escape' });
    expect(onClose).not.toHaveBeenCalled();
  });
});

describe('CrashScreen', () => {
  function Boom(): never {
    throw new Error('render exploded');
  }

  it.each([
    ['bn', 'কিছু একটা ভুল হয়েছে', 'আবার চালু করুন'],
    ['', 'কিছু একটা ভুল হয়েছে', 'আবার চালু করুন'],
    ['en', 'Something went wrong', 'Reload'],
  ])('replaces the page in the language of the root element (%j)', (lang, heading, button) => {
    vi.spyOn(console, 'error').mockImplementation(() => undefined);
    document.documentElement.setAttribute('lang', lang);
    render(
      <CrashScreen>
        <Boom />
      </CrashScreen>,
    );
    expect(screen.getByRole('heading').textContent).toBe(heading);
    expect(screen.getByRole('button').textContent).toBe(button);
    expect(screen.getByText('render exploded').tagName).toBe('PRE');
    vi.restoreAllMocks();
  });
});
