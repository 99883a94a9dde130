import { act, cleanup, fireEvent, render, screen, within } from '@testing-library/react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { setTransport } from './api';
import { App } from './App';
import { isValidAddress } from './links';
import { fakeTransport, record, settingsOf } from './test/fakeTransport';

// The Add dialog checks its address on every render of its own; counting the checks counts them.
vi.mock('./links', async (original) => {
  const links = await original<typeof import('./links')>();
  return { ...links, isValidAddress: vi.fn(links.isValidAddress) };
});

afterEach(() => {
  cleanup();
  setTransport(null);
});

describe('the Add dialog while downloads run', () => {
  it('is not drawn again by the list updates, only by what the user does in it', async () => {
    const list = (tick: number) => Array.from({ length: 200 }, (_, i) => record(i + 1, i < 10 ? { status: 'Downloading', downloaded: tick * 10, speed: 1000 + tick } : {}));
    const fake = fakeTransport({ list_downloads: () => list(0), get_settings: () => settingsOf(), app_version: () => '1', take_external_requests: () => [] });
    setTransport(fake);
    render(<App />);
    await act(async () => undefined);
    fireEvent.click(screen.getByText('Add URL'));
    const field = within(screen.getByRole('dialog')).getByLabelText('Address (URL)') as HTMLInputElement;
    fireEvent.change(field, { target: { value: 'https://127.0.0.1/a' } });
    const checks = vi.mocked(isValidAddress);
    checks.mockClear();
    const totalSpeed = () => document.querySelector('.statusbar b')!.textContent;
    const before = totalSpeed();
    for (let tick = 1; tick <= 3; tick += 1) act(() => fake.emit('downloads', list(tick)));
    // The window behind follows the list; the dialog is left as it was.
    expect(totalSpeed()).not.toBe(before);
    expect(checks).not.toHaveBeenCalled();
    fireEvent.change(field, { target: { value: 'https://127.0.0.1/ab' } });
    expect(checks).toHaveBeenCalled();
  });
});
