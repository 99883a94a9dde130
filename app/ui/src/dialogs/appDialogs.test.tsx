// The dialogs and strips as the window places them.
import { StrictMode } from 'react';
import { act, cleanup, fireEvent, render, screen, within } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { setTransport } from '../api';
import { App } from '../App';
import type { ExternalRequest } from '../types';
import { fakeTransport, type FakeTransport } from '../test/fakeTransport';
import { GUIDE_POLL_MS } from './BrowserGuideDialog';
import { testSettings } from './testSettings';

let fake: FakeTransport;
let seen: number | null;

function mount(handlers: FakeTransport['handlers'] = {}) {
  fake = fakeTransport({
    list_downloads: () => [],
    get_settings: () => testSettings(),
    app_version: () => '1.0.0',
    take_external_requests: () => [],
    update_status: () => null,
    browser_status: () => ({ registered: true, error: null, extension_seen: seen, chromium_dir: null, browsers: [] }),
    ...handlers,
  });
  setTransport(fake);
  render(
    <StrictMode>
      <App />
    </StrictMode>,
  );
}

const settle = () => act(() => vi.advanceTimersByTimeAsync(0));

function external(url: string): ExternalRequest {
  return { url, referer: null, cookie: null, user_agent: null, file_name: null, quality: null, source: 'browser', force_site: false, cookies_txt: null };
}

beforeEach(() => {
  vi.useFakeTimers();
  window.localStorage.clear();
  seen = null;
});

afterEach(() => {
  cleanup();
  setTransport(null);
  vi.useRealTimers();
});

describe('the add queue', () => {
  it('two identical handed-over requests each get a fresh dialog', async () => {
    const same = external('http://127.0.0.1/same.zip');
    const waiting = [[same, { ...same }]];
    mount({ take_external_requests: () => waiting.shift() ?? [] });
    await settle();
    const address = () => within(screen.getByRole('dialog')).getByLabelText('Address (URL)') as HTMLInputElement;
    fireEvent.change(address(), { target: { value: 'http://127.0.0.1/edited.zip' } });
    fireEvent.click(within(screen.getByRole('dialog')).getByText('Cancel'));
    expect(address().value).toBe('http://127.0.0.1/same.zip');
    fireEvent.click(within(screen.getByRole('dialog')).getByText('Cancel'));
    expect(screen.queryByRole('dialog')).toBeNull();
  });
});

describe('strips above the table', () => {
  it('an update notice hides the extension banner; putting it off shows the banner', async () => {
    mount({ update_status: () => ({ version: '2.0.0', size: 0 }) });
    await settle();
    expect(screen.getByText('New version 2.0.0 is available')).toBeTruthy();
    expect(screen.queryByText(/Catch downloads from your browser/)).toBeNull();
    fireEvent.click(screen.getByRole('button', { name: 'Later' }));
    expect(screen.getByText(/Catch downloads from your browser/)).toBeTruthy();
  });

  it('the banner goes once the guide sees the extension and closes', async () => {
    mount();
    await settle();
    fireEvent.click(screen.getByRole('button', { name: 'Show me how' }));
    await settle();
    const guide = screen.getByRole('dialog', { name: 'Connect to your browser' });
    expect(within(guide).getByText('Extension not added yet')).toBeTruthy();
    seen = 1_700_000_000;
    await act(() => vi.advanceTimersByTimeAsync(GUIDE_POLL_MS));
    expect(within(guide).getByText('✓ Browser extension connected')).toBeTruthy();
    expect(screen.getByText(/Catch downloads from your browser/)).toBeTruthy();
    fireEvent.click(within(guide).getByRole('button', { name: 'Close' }));
    await settle();
    expect(screen.queryByText(/Catch downloads from your browser/)).toBeNull();
    const polls = fake.callsOf('browser_status').length;
    await act(() => vi.advanceTimersByTimeAsync(GUIDE_POLL_MS * 3));
    expect(fake.callsOf('browser_status')).toHaveLength(polls);
  });
});
