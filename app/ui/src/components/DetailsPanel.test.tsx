import { StrictMode } from 'react';
import { act, cleanup, fireEvent, render, screen } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { makeTranslator } from '../i18n';
import { record } from '../test/fakeTransport';
import type { DownloadRecord } from '../types';
import { DetailsPanel, graphPoints, HISTORY_LENGTH, SpeedGraph } from './DetailsPanel';
import { ProgressBar } from './MainWindow';

const t = makeTranslator('en');
const notify = vi.fn();

function show(d: DownloadRecord) {
  return render(
    <StrictMode>
      <DetailsPanel d={d} t={t} notify={notify} />
    </StrictMode>,
  );
}

const running = (over: Partial<DownloadRecord> = {}) =>
  record(1, { status: 'Downloading', stage: 'Downloading', size: 4000, downloaded: 1000, speed: 100, connections: 4, ...over });

beforeEach(() => vi.useFakeTimers());
afterEach(() => {
  cleanup();
  vi.useRealTimers();
});

describe('speed history', () => {
  it('fills from the right once a second, keeps 60 samples and starts over for another download', async () => {
    const view = show(running({ speed: 100 }));
    const tile = () => screen.getByText('Top speed').nextElementSibling!.textContent;
    expect(tile()).toBe('100 B/s');
    await act(() => vi.advanceTimersByTimeAsync(1000));
    view.rerender(<DetailsPanel d={running({ speed: 500 })} t={t} notify={notify} />);
    await act(() => vi.advanceTimersByTimeAsync(1000));
    view.rerender(<DetailsPanel d={running({ speed: 50 })} t={t} notify={notify} />);
    // The peak is the best of the last minute, even when the current speed is lower.
    expect(tile()).toBe('500 B/s');
    await act(() => vi.advanceTimersByTimeAsync(HISTORY_LENGTH * 1000));
    expect(tile()).toBe('50 B/s');
    const line = document.querySelector('.graph-line')!.getAttribute('points')!.split(' ');
    expect(line).toHaveLength(HISTORY_LENGTH);
    expect(line[HISTORY_LENGTH - 1]).toBe('240.0,13.7');
  });

  it('has no zero peak', () => {
    show(running({ speed: 0 }));
    expect(screen.getByText('Top speed').nextElementSibling!.textContent).toBe('—');
    expect(document.querySelector('.live-value')!.textContent).toBe('0 B/s');
  });
});

describe('graph points', () => {
  it('scale to the largest sample plus a fifth and end at the right edge', () => {
    const samples = Array(60).fill(0);
    samples[59] = 10;
    samples[29] = 5;
    const pts = graphPoints(samples);
    expect(pts[0]).toEqual([0, 52]);
    expect(pts[59][0]).toBeCloseTo(240);
    expect(pts[59][1]).toBeCloseTo(52 - (10 / 12) * 46);
    expect(pts[29][1]).toBeCloseTo(52 - (5 / 12) * 46);
    expect(graphPoints(Array(60).fill(0))[10][1]).toBe(52);
  });

  it('writes every coordinate of the area with one decimal', () => {
    render(<SpeedGraph samples={Array(60).fill(0)} />);
    const d = document.querySelector('.graph path')!.getAttribute('d')!;
    expect(d.startsWith('M0.0,56.0 L0.0,52.0 ')).toBe(true);
    expect(d.endsWith(' L240.0,52.0 L240.0,56.0 Z')).toBe(true);
  });
});

describe('details panel', () => {
  it('maps segments by their place and how far each is written', () => {
    show(running({ size: 1000, segments: [[0, 500, 500], [500, 900, 700], [900, 900, 900], [900, 1000, 900]] }));
    expect(screen.getByText('Connections map · 4')).toBeTruthy();
    const segs = [...document.querySelectorAll<HTMLElement>('.seg')];
    expect(segs.map((s) => [s.style.left, s.style.width])).toEqual([
      ['0%', '50%'],
      ['50%', '40%'],
      ['90%', '0%'],
      ['90%', '10%'],
    ]);
    const fills = segs.map((s) => s.firstElementChild as HTMLElement);
    expect(fills.map((f) => f.style.width)).toEqual(['100%', '50%', '100%', '0%']);
    expect(fills.map((f) => f.classList.contains('writing'))).toEqual([false, true, false, true]);
  });

  it.each([
    ['all default', [['default', 10]], null],
    ['two adapters', [['127.0.0.2', 2048], ['127.0.0.3', 1024]], '127.0.0.2: 2.00 KB · 127.0.0.3: 1.00 KB'],
  ] as [string, [string, number][], string | null][])('shows per-network bytes only when bound: %s', (_n, networks, text) => {
    show(running({ networks }));
    const label = screen.queryByText('Internet connections');
    expect(label?.nextElementSibling?.textContent ?? null).toBe(text);
  });

  it('shows a single stream without a size as a spinning ring, no map and an open time left', () => {
    show(running({ size: null, downloaded: 5000, segments: [], parts_total: 0 }));
    expect(document.querySelector('.ring-arc.spin')).not.toBeNull();
    expect(document.querySelector('.ring-text')!.textContent).toBe('…');
    expect(document.querySelector('.segmap')).toBeNull();
    expect(screen.getByText('Time left').nextElementSibling!.textContent).toBe('—');
    expect(screen.getByText('Connections', { selector: '.tile-label' }).nextElementSibling!.textContent).toBe('4');
  });

  it('shows a finished download with Open, its final path and no live block', () => {
    show(record(2, { status: 'Completed', final_path: '/d/file2.bin', error: null }));
    expect(screen.getByText('Open')).toBeTruthy();
    expect(screen.getByText('Open folder')).toBeTruthy();
    expect(screen.getByText('Copy link')).toBeTruthy();
    expect(screen.getByText('/d/file2.bin')).toBeTruthy();
    expect(document.querySelector('.live')).toBeNull();
  });

  it.each([
    ['copied', async () => undefined, 'Link copied'],
    ['refused', async () => Promise.reject(new Error('clipboard refused')), 'clipboard refused'],
  ])('Copy link says so when %s', async (_case, write, said) => {
    const writeText = vi.fn(write);
    Object.defineProperty(navigator, 'clipboard', { value: { writeText }, configurable: true });
    notify.mockClear();
    show(record(2, { status: 'Completed', url: 'http://127.0.0.1/a%20b.bin' }));
    fireEvent.click(screen.getByRole('button', { name: 'Copy link' }));
    await act(async () => undefined);
    expect(writeText).toHaveBeenCalledWith('http://127.0.0.1/a%20b.bin');
    expect(notify.mock.calls).toEqual([[said]]);
  });

  it('shows a ring with the whole percent and the parts', () => {
    show(running({ size: 1000, downloaded: 456, parts_done: 2, parts_total: 5 }));
    expect(document.querySelector('.ring-text')!.textContent).toBe('45%');
    expect(screen.getByText('4 · 2/5 parts')).toBeTruthy();
  });

  it.each([
    [100, 29, '29%'],
    [100, 57, '57%'],
    [100, 100, '100%'],
  ])('rings %s bytes with %s done as %s, like the bar beside it', (size, downloaded, text) => {
    show(running({ size, downloaded }));
    expect(document.querySelector('.ring-text')!.textContent).toBe(text);
  });
});

describe('one percent for the row and the ring', () => {
  it.each([
    [10000, 298, '2.9%', '2%'],
    [10000, 2996, '29.9%', '29%'],
    [100, 29, '29.0%', '29%'],
    [100000, 99960, '99.9%', '99%'],
    [100, 100, '100.0%', '100%'],
  ])('%s bytes with %s done: the row shows %s and the ring %s', (size, downloaded, bar, ring) => {
    const d = running({ size, downloaded });
    render(<ProgressBar d={d} />);
    show(d);
    expect(document.querySelector('.bar-text')!.textContent).toBe(bar);
    expect(document.querySelector('.ring-text')!.textContent).toBe(ring);
  });
});

describe('progress bar', () => {
  it.each([
    ['running without size', { status: 'Downloading', size: null, downloaded: 10 }, '100%', true, ''],
    ['paused without size', { status: 'Paused', size: null, downloaded: 10 }, '0%', false, ''],
    ['paused before it started', { status: 'Paused', size: null, downloaded: 0 }, '0%', false, ''],
    ['queued without size', { status: 'Queued', size: null, downloaded: 0 }, '0%', false, ''],
    ['queued with its size known', { status: 'Queued', size: 5000, downloaded: 0 }, '0%', false, '0.0%'],
    ['failed without size', { status: 'Failed', size: null, downloaded: 0 }, '0%', false, ''],
    ['completed without size', { status: 'Completed', size: null, downloaded: 10 }, '100%', false, '100.0%'],
    ['past its size', { status: 'Downloading', size: 100, downloaded: 150 }, '100%', false, '100.0%'],
    ['a third: the fill in half-percent steps, the text to a tenth', { status: 'Paused', size: 300, downloaded: 100 }, '33%', false, '33.3%'],
    ['just under a half step', { status: 'Paused', size: 1000, downloaded: 339 }, '33.5%', false, '33.9%'],
  ] as [string, Partial<DownloadRecord>, string, boolean, string][])('%s', (_n, over, width, striped, text) => {
    render(<ProgressBar d={record(1, over)} />);
    const fill = document.querySelector<HTMLElement>('.fill')!;
    expect(fill.style.width).toBe(width);
    expect(fill.classList.contains('indeterminate')).toBe(striped);
    expect(document.querySelector('.bar-text')!.textContent).toBe(text);
  });
});
