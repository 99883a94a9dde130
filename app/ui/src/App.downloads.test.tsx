import { act, cleanup, render, screen } from '@testing-library/react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { setTransport } from './api';
import { App } from './App';
import { statusText } from './format';
import { fakeTransport, record, settingsOf } from './test/fakeTransport';

// Each table row writes its status text once per render of its own: counting the calls counts the
// rows drawn again.
vi.mock('./format', async (original) => {
  const format = await original<typeof import('./format')>();
  return { ...format, statusText: vi.fn(format.statusText) };
});

afterEach(() => {
  cleanup();
  setTransport(null);
});

describe('the "downloads" event', () => {
  it('of changed rows updates those rows and draws no other row again', async () => {
    const list = Array.from({ length: 40 }, (_, i) => record(i + 1, i < 3 ? { status: 'Downloading', size: 1000, downloaded: 100, speed: 10 } : {}));
    const fake = fakeTransport({ list_downloads: () => list, get_settings: () => settingsOf({ language: 'en' }), app_version: () => '1', take_external_requests: () => [] });
    setTransport(fake);
    render(<App />);
    await act(async () => undefined);
    const percent = (id: number) => document.querySelector(`tr[data-id="${id}"] .bar-text`)!.textContent;
    expect(percent(2)).toBe('10.0%');
    const drawn = vi.mocked(statusText);
    drawn.mockClear();

    act(() => fake.emit('downloads', { changed: [{ ...list[1], downloaded: 500, speed: 20 }] }));
    expect(percent(2)).toBe('50.0%');
    expect(percent(1)).toBe('10.0%');
    expect(drawn).toHaveBeenCalledTimes(1);
    expect(drawn).toHaveBeenCalledWith(expect.objectContaining({ id: 2 }), expect.anything());

    // Nothing changed: nothing is drawn.
    drawn.mockClear();
    act(() => fake.emit('downloads', { changed: [] }));
    expect(drawn).not.toHaveBeenCalled();

    // A whole list still replaces the list: a download came.
    act(() => fake.emit('downloads', [...list, record(41, { file_name: 'came.bin' })]));
    expect(screen.getByText('came.bin')).toBeTruthy();
    // A changed row of a download the page does not list yet changes nothing.
    act(() => fake.emit('downloads', { changed: [record(99, { file_name: 'stray.bin' })] }));
    expect(screen.queryByText('stray.bin')).toBeNull();
  });
});
