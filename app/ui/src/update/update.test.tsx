import { act, cleanup, fireEvent, render, renderHook, screen } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { setTransport } from '../api';
import { deferred, fakeTransport, type FakeTransport } from '../test/fakeTransport';
import { makeTranslator } from '../i18n';
import { UPDATE_SKIP_KEY } from './storage';
import { UpdateBar } from './UpdateBar';
import { UpdateSection } from './UpdateSection';
import { updateProgressText } from './useUpdateInstall';
import { useUpdateNotice } from './useUpdateNotice';

const t = makeTranslator('en');
let fake: FakeTransport;

async function settle() {
  await act(async () => {
    await Promise.resolve();
    await new Promise((resolve) => setTimeout(resolve, 0));
  });
}

beforeEach(() => {
  window.localStorage.clear();
  fake = fakeTransport({ update_status: () => null, app_version: () => '1.0.0' });
  setTransport(fake);
});

afterEach(() => {
  cleanup();
  setTransport(null);
  vi.restoreAllMocks();
});

describe('useUpdateNotice', () => {
  it.each([
    ['null clears the notice', null, null],
    ['the put-off version shows nothing', { version: '2.0.0', size: 0 }, null],
    ['a newer version shows', { version: '2.1.0', size: 5 }, '2.1.0'],
  ])('an "update" event: %s', async (_name, payload, expected) => {
    window.localStorage.setItem(UPDATE_SKIP_KEY, '2.0.0');
    fake.handlers.update_status = () => ({ version: '1.9.0', size: 0 });
    const { result } = renderHook(() => useUpdateNotice());
    await settle();
    expect(result.current.notice?.version).toBe('1.9.0');
    act(() => fake.emit('update', payload));
    expect(result.current.notice?.version ?? null).toBe(expected);
  });

  it('putting a notice off lasts across a reload for that version only', async () => {
    fake.handlers.update_status = () => ({ version: '2.0.0', size: 0 });
    const first = renderHook(() => useUpdateNotice());
    await settle();
    expect(first.result.current.notice?.version).toBe('2.0.0');
    act(() => first.result.current.putOff());
    expect(first.result.current.notice).toBeNull();
    first.unmount();

    const second = renderHook(() => useUpdateNotice());
    await settle();
    expect(second.result.current.notice).toBeNull();
    act(() => fake.emit('update', { version: '2.0.1', size: 0 }));
    expect(second.result.current.notice?.version).toBe('2.0.1');
  });

  it('a storage that refuses access shows the notice every time', async () => {
    vi.spyOn(Storage.prototype, 'getItem').mockImplementation(() => {
      throw new Error('denied');
    });
    vi.spyOn(Storage.prototype, 'setItem').mockImplementation(() => {
      throw new Error('denied');
    });
    fake.handlers.update_status = () => ({ version: '2.0.0', size: 0 });
    const { result } = renderHook(() => useUpdateNotice());
    await settle();
    expect(result.current.notice?.version).toBe('2.0.0');
    act(() => result.current.putOff());
    expect(result.current.notice).toBeNull();
    act(() => fake.emit('update', { version: '2.0.0', size: 0 }));
    expect(result.current.notice?.version).toBe('2.0.0');
  });
});

describe('update progress text', () => {
  it.each([
    [{ done: 512, total: 1024 }, 'Downloading the update… 50%'],
    [{ done: 1023, total: 1024 }, 'Downloading the update… 99%'],
    [{ done: 29, total: 100 }, 'Downloading the update… 29%'],
    [{ done: 1536, total: 0 }, 'Downloading the update… 1.50 KB'],
    [{ done: 1536, total: null }, 'Downloading the update… 1.50 KB'],
    [{ done: 10 }, 'Downloading the update… 10 B'],
  ])('%j', (payload, expected) => {
    expect(updateProgressText(payload, t)).toBe(expected);
  });
});

describe('UpdateBar', () => {
  it('a double click starts one install; progress and the end are shown, Later goes away', async () => {
    const install = deferred<null>();
    fake.handlers.update_install = () => install.promise;
    const onLater = vi.fn();
    render(<UpdateBar notice={{ version: '2.0.0', size: 1048576 }} t={t} notify={vi.fn()} phone={false} onLater={onLater} />);
    expect(screen.getByText('New version 2.0.0 is available')).toBeTruthy();
    expect(screen.getByText(/^One click: .* \(1\.00 MB\)$/)).toBeTruthy();
    const button = screen.getByRole('button', { name: 'Update now' });
    fireEvent.click(button);
    fireEvent.click(button);
    expect(fake.callsOf('update_install')).toHaveLength(1);
    expect((button as HTMLButtonElement).disabled).toBe(true);
    expect(screen.queryByRole('button', { name: 'Later' })).toBeNull();
    act(() => fake.emit('update-progress', { done: 300, total: 1000 }));
    expect(screen.getByText('Downloading the update… 30%')).toBeTruthy();
    install.resolve(null);
    await settle();
    expect(screen.getByText('Installing - KOLV will open again in a moment…')).toBeTruthy();
  });

  it('a failed install brings the buttons back and shows the error', async () => {
    fake.handlers.update_install = () => Promise.reject(new Error('checksum mismatch'));
    const notify = vi.fn();
    render(<UpdateBar notice={{ version: '2.0.0', size: 0 }} t={t} notify={notify} phone={false} onLater={vi.fn()} />);
    fireEvent.click(screen.getByRole('button', { name: 'Update now' }));
    await settle();
    expect(notify).toHaveBeenCalledWith('checksum mismatch');
    expect((screen.getByRole('button', { name: 'Update now' }) as HTMLButtonElement).disabled).toBe(false);
    expect(screen.getByRole('button', { name: 'Later' })).toBeTruthy();
  });

  it('on the phone: its own hint and button, and no progress text of its own', async () => {
    fake.handlers.update_install = () => null;
    render(<UpdateBar notice={{ version: '2.0.0', size: 0 }} t={t} notify={vi.fn()} phone onLater={vi.fn()} />);
    expect(screen.getByText('Download it and install over this one - your downloads stay.')).toBeTruthy();
    fireEvent.click(screen.getByRole('button', { name: 'Download' }));
    await settle();
    expect(fake.callsOf('update_install')).toHaveLength(1);
    expect((screen.getByRole('button', { name: 'Download' }) as HTMLButtonElement).disabled).toBe(false);
  });
});

describe('UpdateSection', () => {
  it('shows this version, the latest-version line after a check, and a newer version with its button', async () => {
    const answers: unknown[] = [null, { version: '1.1.0', size: 0 }];
    fake.handlers.update_check_now = () => answers.shift();
    render(<UpdateSection t={t} notify={vi.fn()} phone={false} />);
    await settle();
    expect(screen.getByText('v1.0.0')).toBeTruthy();
    expect(screen.queryByText(/You have the latest version/)).toBeNull();
    fireEvent.click(screen.getByRole('button', { name: 'Check for updates' }));
    await settle();
    expect(screen.getByText('✓ You have the latest version')).toBeTruthy();
    fireEvent.click(screen.getByRole('button', { name: 'Check for updates' }));
    await settle();
    expect(screen.getByText('New version 1.1.0 is available')).toBeTruthy();
    expect(screen.getByRole('button', { name: 'Update now' })).toBeTruthy();
  });

  it('a failed check says so with the error text; the button reads Checking… meanwhile', async () => {
    const check = deferred<null>();
    fake.handlers.update_check_now = () => check.promise;
    const notify = vi.fn();
    render(<UpdateSection t={t} notify={notify} phone={false} />);
    fireEvent.click(screen.getByRole('button', { name: 'Check for updates' }));
    expect((screen.getByRole('button', { name: 'Checking…' }) as HTMLButtonElement).disabled).toBe(true);
    check.reject(new Error('update check: could not connect'));
    await settle();
    expect(notify).toHaveBeenCalledWith('Could not check: update check: could not connect');
    expect(screen.getByRole('button', { name: 'Check for updates' })).toBeTruthy();
  });
});
