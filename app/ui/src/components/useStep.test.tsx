import { readFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { StrictMode } from 'react';
import { cleanup, render } from '@testing-library/react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { makeTranslator } from '../i18n';
import { record } from '../test/fakeTransport';
import type { DownloadRecord } from '../types';
import { DetailsPanel } from './DetailsPanel';
import { ProgressBar } from './MainWindow';

afterEach(cleanup);

const t = makeTranslator('en');
const running = (downloaded: number, over: Partial<DownloadRecord> = {}) =>
  record(1, { status: 'Downloading', stage: 'Downloading', size: 4000, downloaded, speed: 100, connections: 2, segments: [[0, 2000, downloaded / 2], [2000, 4000, 2000 + downloaded / 2]], ...over });

describe('live marks', () => {
  it('move one step when the bytes move and stand still while they do not', () => {
    // [what, the element's mark as text]
    const marks: [string, () => string][] = [
      ['stripes', () => document.querySelector('.bar .fill')!.className],
      ['pulse', () => document.querySelector('.details .pulse')!.className],
      ['segment end', () => document.querySelector('.seg-fill.writing')!.className],
    ];
    const view = render(
      <StrictMode>
        <ProgressBar d={running(1000)} />
        <DetailsPanel d={running(1000)} t={t} notify={vi.fn()} />
      </StrictMode>,
    );
    const show = (d: DownloadRecord) =>
      view.rerender(
        <StrictMode>
          <ProgressBar d={d} />
          <DetailsPanel d={d} t={t} notify={vi.fn()} />
        </StrictMode>,
      );
    const seen = () => marks.map(([, mark]) => mark());
    const first = seen();
    show(running(1000, { speed: 90 }));
    expect(seen()).toEqual(first);
    show(running(1200));
    const second = seen();
    second.forEach((mark, i) => expect(mark, marks[i][0]).not.toBe(first[i]));
    show(running(1200));
    expect(seen()).toEqual(second);
  });

  it('turn the ring of a download without a size only when its bytes move', () => {
    const unsized = (downloaded: number) => running(downloaded, { size: null, segments: [] });
    const view = render(<DetailsPanel d={unsized(10)} t={t} notify={vi.fn()} />);
    const turn = () => (document.querySelector('.ring-spinner') as SVGElement).style.transform;
    const first = turn();
    view.rerender(<DetailsPanel d={unsized(10)} t={t} notify={vi.fn()} />);
    expect(turn()).toBe(first);
    view.rerender(<DetailsPanel d={unsized(20)} t={t} notify={vi.fn()} />);
    expect(turn()).not.toBe(first);
  });

  it('have no animation of their own that runs without end', () => {
    const css = readFileSync(join(dirname(fileURLToPath(import.meta.url)), '..', 'style.css'), 'utf8');
    expect(css).not.toMatch(/\binfinite\b/);
  });
});
