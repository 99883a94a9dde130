import { act, cleanup, fireEvent, render, renderHook, screen } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { setTransport } from '../api';
import { makeTranslator } from '../i18n';
import { EXT_TIP_OFF_KEY } from '../update/storage';
import { BrowserGuideDialog, GUIDE_POLL_MS, type BrowserStatus } from './BrowserGuideDialog';
import { DesktopStrip, useExtensionBanner } from './ExtensionBanner';
import { fakeTransport, type FakeTransport } from '../test/fakeTransport';

const t = makeTranslator('en');
let fake: FakeTransport;
let status: BrowserStatus;

function baseStatus(): BrowserStatus {
  return {
    registered: true,
    error: null,
    extension_seen: null,
    chromium_dir: '/opt/kolv/extension-chrome-edge',
    browsers: [
      { id: 'chrome', name: 'Chrome', installed: true, page: 'chrome://extensions' },
      { id: 'edge', name: 'Edge', installed: false, page: 'edge://extensions' },
      { id: 'firefox', name: 'Firefox', installed: true, page: 'about:debugging' },
    ],
  };
}

async function pass(ms = 0) {
  await act(async () => {
    await vi.advanceTimersByTimeAsync(ms);
  });
}

beforeEach(() => {
  vi.useFakeTimers();
  window.localStorage.clear();
  status = baseStatus();
  fake = fakeTransport({
    browser_status: () => structuredClone(status),
    open_extension_folder: () => null,
    open_browser_extensions: () => null,
  });
  setTransport(fake);
});

afterEach(() => {
  cleanup();
  setTransport(null);
  vi.useRealTimers();
});

describe('BrowserGuideDialog', () => {
  it('asks at once and every 3 s while open, turns to connected, and stops asking once closed', async () => {
    const { unmount } = render(<BrowserGuideDialog t={t} notify={vi.fn()} onClose={vi.fn()} />);
    expect(screen.queryByText('Extension not added yet')).toBeNull();
    expect(screen.queryByRole('button', { name: 'Chrome' })).toBeNull();
    await pass();
    expect(fake.callsOf('browser_status')).toHaveLength(1);
    expect(screen.getByText('Extension not added yet')).toBeTruthy();

    status.extension_seen = 1_700_000_000;
    await pass(GUIDE_POLL_MS);
    expect(fake.callsOf('browser_status')).toHaveLength(2);
    expect(screen.getByText('✓ Browser extension connected')).toBeTruthy();
    expect(screen.getByText(`last seen ${new Date(1_700_000_000_000).toLocaleString()}`)).toBeTruthy();

    unmount();
    await pass(GUIDE_POLL_MS * 3);
    expect(fake.callsOf('browser_status')).toHaveLength(2);
  });

  it('offers one button per browser, Firefox apart, and runs the commands', async () => {
    const notify = vi.fn();
    fake.handlers.open_extension_folder = (args) => (args.kind === 'firefox' ? Promise.reject(new Error('folder missing')) : null);
    render(<BrowserGuideDialog t={t} notify={notify} onClose={vi.fn()} />);
    await pass();
    const chrome = screen.getByRole('button', { name: 'Chrome' }) as HTMLButtonElement;
    const edge = screen.getByRole('button', { name: 'Edge (not installed)' }) as HTMLButtonElement;
    expect(chrome.title).toBe('chrome://extensions');
    expect(edge.disabled).toBe(true);
    expect(screen.getByText('chrome://extensions · edge://extensions · brave://extensions · opera://extensions')).toBeTruthy();
    expect(screen.getByText('/opt/kolv/extension-chrome-edge')).toBeTruthy();
    fireEvent.click(chrome);
    fireEvent.click(screen.getByRole('button', { name: 'Open extension folder' }));
    fireEvent.click(screen.getByRole('button', { name: 'Open extension folder (Firefox)' }));
    fireEvent.click(screen.getByRole('button', { name: 'Firefox' }));
    await pass();
    expect(fake.calls.filter((c) => c.cmd !== 'browser_status')).toEqual([
      { cmd: 'open_browser_extensions', args: { id: 'chrome' } },
      { cmd: 'open_extension_folder', args: { kind: 'chromium' } },
      { cmd: 'open_extension_folder', args: { kind: 'firefox' } },
      { cmd: 'open_browser_extensions', args: { id: 'firefox' } },
    ]);
    expect(notify).toHaveBeenCalledWith('folder missing');
  });

  it('shows a host that is not set up, and copies the folder path', async () => {
    status.registered = false;
    status.error = 'could not write the manifest';
    const writeText = vi.fn(async () => undefined);
    Object.defineProperty(navigator, 'clipboard', { value: { writeText }, configurable: true });
    const notify = vi.fn();
    render(<BrowserGuideDialog t={t} notify={notify} onClose={vi.fn()} />);
    await pass();
    expect(screen.getByText('not set up: could not write the manifest')).toBeTruthy();
    fireEvent.click(screen.getByRole('button', { name: 'Copy path' }));
    await pass();
    expect(writeText).toHaveBeenCalledWith('/opt/kolv/extension-chrome-edge');
    expect(notify).toHaveBeenCalledWith('Path copied');
  });
});

describe('extension banner', () => {
  it.each([
    ['never seen', null, null, true],
    ['seen', 1_700_000_000, null, false],
    ['seen as 0', 0, null, true],
    ['put off', null, '1', false],
  ])('%s', async (_name, seen, stored, wanted) => {
    status.extension_seen = seen;
    if (stored) window.localStorage.setItem(EXT_TIP_OFF_KEY, stored);
    const { result } = renderHook(() => useExtensionBanner(false, true));
    await pass();
    expect(result.current.wanted).toBe(wanted);
    expect(fake.callsOf('browser_status')).toHaveLength(stored ? 0 : 1);
  });

  it('is asked again when the guide closes, and Later puts it off for good', async () => {
    const { result, rerender } = renderHook(({ open }) => useExtensionBanner(open, true), { initialProps: { open: false } });
    await pass();
    expect(result.current.wanted).toBe(true);
    rerender({ open: true });
    status.extension_seen = 1_700_000_000;
    rerender({ open: false });
    await pass();
    expect(result.current.wanted).toBe(false);

    status.extension_seen = null;
    act(() => result.current.putOff());
    expect(window.localStorage.getItem(EXT_TIP_OFF_KEY)).toBe('1');
    rerender({ open: true });
    await pass();
    expect(result.current.wanted).toBe(false);
  });

  it('gives way to a pending update notice', () => {
    const props = { t, notify: vi.fn(), onUpdateLater: vi.fn(), onBannerLater: vi.fn(), onShowGuide: vi.fn() };
    const { rerender } = render(<DesktopStrip notice={{ version: '2.0.0', size: 0 }} bannerWanted {...props} />);
    expect(screen.getByText('New version 2.0.0 is available')).toBeTruthy();
    expect(screen.queryByText(/Catch downloads/)).toBeNull();
    rerender(<DesktopStrip notice={null} bannerWanted {...props} />);
    fireEvent.click(screen.getByRole('button', { name: 'Show me how' }));
    expect(props.onShowGuide).toHaveBeenCalled();
    rerender(<DesktopStrip notice={null} bannerWanted={false} {...props} />);
    expect(document.querySelector('.strip')).toBeNull();
  });
});
