// The download table. Only the rows in view (and a few either side) are in the page, each row a
// memoised component that renders again only when a field it shows has changed: a list of
// thousands then costs no more per "downloads" event than the rows a person can see.
import { memo, useCallback, useLayoutEffect, useRef, type KeyboardEvent, type MouseEvent } from 'react';
import { api } from '../api';
import { errorText, etaOf, formatDuration, formatSize, formatSpeed, percentText, progressOf, statusText } from '../format';
import type { Translate } from '../i18n';
import { linkForDisplay } from '../links';
import type { DownloadRecord, Notify } from '../types';
import { Icon } from './Icon';
import { useScrollView } from './useScrollView';
import { useStep } from './useStep';

/** Every body row has this height (set in the style sheet as well), so positions are arithmetic. */
export const ROW_HEIGHT = 39;
/** Rows kept beyond each edge of the view, so a scroll shows no gap before the next paint. */
export const OVERSCAN = 12;
/** Rows drawn while the area's height is not known yet (before layout, or without one). */
export const FALLBACK_ROWS = 60;

/** The rows [first, last) to draw for a scroll position and a view height. */
export function visibleRange(scrollTop: number, viewHeight: number, count: number, rowHeight = ROW_HEIGHT, overscan = OVERSCAN): [number, number] {
  if (count === 0) return [0, 0];
  const rows = viewHeight > 0 ? Math.ceil(viewHeight / rowHeight) : FALLBACK_ROWS;
  const top = Math.max(0, Math.floor(scrollTop / rowHeight));
  const first = Math.max(0, Math.min(top, count - 1) - overscan);
  const last = Math.min(count, top + rows + overscan);
  return [first, last];
}

/** The places a running bar's stripes step through, a third of their tile apart. */
export const STRIPE_STEPS = 3;

/**
 * A row's progress bar, coloured by its status; striped while a running download's size is unknown.
 * A download that is not running and whose size is unknown (queued, or paused before it started)
 * has no fill: a full bar would read as finished.
 */
export function ProgressBar({ d, thin, t }: { d: DownloadRecord; thin?: boolean; t?: Translate }) {
  const p = progressOf(d);
  const indeterminate = p === null && d.status === 'Downloading';
  // The stripes step with what the bar shows (its percentage, or the bytes while the size is
  // unknown), so the bar is drawn again only when its reading changes.
  const step = useStep(p === null ? d.downloaded : percentText(p, 1), STRIPE_STEPS);
  // The fill moves in half-percent steps (under a pixel on the table's bar), so it glides only
  // when the change can be seen rather than after every event.
  const width = p !== null ? `${Math.floor(p * 200) / 2}%` : indeterminate ? '100%' : '0%';
  return (
    <div className={`bar status-${d.status}${thin ? ' thin' : ''}`}>
      <div className={`${indeterminate ? 'fill indeterminate' : 'fill'} step-${step}`} style={{ width }} />
      {!thin && <span className="bar-text">{p === null ? '' : percentText(p, 1, t)}</span>}
    </div>
  );
}

/** The fields a row shows: when none of them changed, the row is left alone. */
function sameRow(a: DownloadRecord, b: DownloadRecord): boolean {
  return (
    a.id === b.id &&
    a.url === b.url &&
    a.file_name === b.file_name &&
    a.size === b.size &&
    a.downloaded === b.downloaded &&
    a.status === b.status &&
    a.speed === b.speed &&
    a.stage === b.stage &&
    a.note === b.note &&
    a.error === b.error &&
    a.category === b.category &&
    a.parts_done === b.parts_done &&
    a.parts_total === b.parts_total
  );
}

interface RowProps {
  d: DownloadRecord;
  selected: boolean;
  /** Drawn beyond the edge of the view: its animations stay still. */
  offscreen: boolean;
  t: Translate;
  onClick: (e: MouseEvent, id: number) => void;
  onDoubleClick: (d: DownloadRecord) => void;
}

const Row = memo(
  function Row({ d, selected, offscreen, t, onClick, onDoubleClick }: RowProps) {
    const running = d.status === 'Downloading';
    const status = statusText(d, t);
    return (
      <tr className={[selected ? 'selected' : '', offscreen ? 'offscreen' : ''].join(' ').trim() || undefined} title={d.error ?? linkForDisplay(d.url)} onClick={(e) => onClick(e, d.id)} onDoubleClick={() => onDoubleClick(d)} data-id={d.id}>
        <td>
          <div className="name-cell">
            <span className={`badge cat-${d.category}`}>
              <Icon name={d.category} size={15} />
            </span>
            <span className="ellipsis">{d.file_name ?? linkForDisplay(d.url)}</span>
          </div>
        </td>
        <td>{formatSize(d.size, t)}</td>
        <td>
          <ProgressBar d={d} t={t} />
        </td>
        <td>{running && (d.speed ?? 0) > 0 ? formatSpeed(d.speed, t) : ''}</td>
        <td className="col-eta">{running ? formatDuration(etaOf(d), t) : ''}</td>
        <td className={`status-text status-${d.status}`} title={status}>
          {status}
        </td>
      </tr>
    );
  },
  (a, b) => a.selected === b.selected && a.offscreen === b.offscreen && a.t === b.t && a.onClick === b.onClick && a.onDoubleClick === b.onDoubleClick && sameRow(a.d, b.d),
);

/** Stands in for the rows above or below the view, keeping the scroll height true. */
function Spacer({ height }: { height: number }) {
  return (
    <tr className="spacer" aria-hidden="true">
      <td colSpan={6} style={{ height }} />
    </tr>
  );
}

export interface DownloadTableProps {
  t: Translate;
  shown: DownloadRecord[];
  selected: ReadonlySet<number>;
  /** A click on a row, with the keys held. */
  onRowClick: (e: MouseEvent, id: number) => void;
  /**
   * A key pressed on the list (its one tab stop), with the rows a page holds: selects the row the
   * key leads to and answers its index, or null when the key moves nothing.
   */
  onRowKey?: (key: string, page: number) => number | null;
  /** A download to bring into view once its row is shown (one just added), and what to call then. */
  reveal?: number | null;
  onRevealed?: () => void;
  notify: Notify;
}

/**
 * Scrolls the area as little as needed for the row at `index` to stand between the sticky header
 * and the area's bottom edge (the details panel under the area takes its room from the area).
 */
function scrollRowIntoView(el: HTMLElement, index: number): void {
  const head = el.querySelector('thead')?.offsetHeight ?? 0;
  if (index * ROW_HEIGHT < el.scrollTop) el.scrollTop = index * ROW_HEIGHT;
  else if (head + (index + 1) * ROW_HEIGHT > el.scrollTop + el.clientHeight) el.scrollTop = head + (index + 1) * ROW_HEIGHT - el.clientHeight;
}

/** Whether the row at `index` stands wholly in view for an area of `height`. */
function rowInView(el: HTMLElement, index: number, height: number): boolean {
  const head = el.querySelector('thead')?.offsetHeight ?? 0;
  return index * ROW_HEIGHT >= el.scrollTop && head + (index + 1) * ROW_HEIGHT <= el.scrollTop + height;
}

export function DownloadTable({ t, shown, selected, onRowClick, onRowKey, reveal = null, onRevealed, notify }: DownloadTableProps) {
  const area = useRef<HTMLDivElement>(null);
  // The view's height follows the window; the scroll position follows the user.
  const view = useScrollView(area, undefined, shown.length === 0);

  // The one selected row stays in view: when it is newly selected (the details panel it opens, or
  // a taller one for a running download, takes its room from this area in the same step), and
  // when the area shrinks under a row that was in view. A row the user scrolled away is left alone.
  const single = selected.size === 1 ? selected.values().next().value! : null;
  const index = single === null ? -1 : shown.findIndex((d) => d.id === single);
  const kept = useRef<{ id: number | null; height: number }>({ id: null, height: 0 });
  useLayoutEffect(() => {
    const el = area.current;
    const before = kept.current;
    kept.current = { id: single, height: el?.clientHeight ?? 0 };
    if (!el || index < 0) return;
    if (single !== before.id) scrollRowIntoView(el, index);
    else if (el.clientHeight < before.height && rowInView(el, index, before.height)) scrollRowIntoView(el, index);
  }, [single, index, view.height]);

  // A download just added comes into view once the list shows it.
  const revealAt = reveal === null ? -1 : shown.findIndex((d) => d.id === reveal);
  useLayoutEffect(() => {
    const el = area.current;
    if (!el || revealAt < 0) return;
    scrollRowIntoView(el, revealAt);
    onRevealed?.();
  }, [revealAt, onRevealed]);

  const notifyRef = useRef(notify);
  notifyRef.current = notify;
  const onDoubleClick = useCallback((d: DownloadRecord) => {
    if (d.status === 'Completed') api.openFile(d.id).catch((e) => notifyRef.current(errorText(e)));
    else if (d.status === 'Downloading' || d.status === 'Queued') api.pause([d.id]).catch(() => undefined);
    else api.resume([d.id]).catch(() => undefined);
  }, []);

  if (shown.length === 0) {
    return (
      <div className="table-area">
        <div className="empty">{t('empty')}</div>
      </div>
    );
  }
  const onKeyDown = (e: KeyboardEvent<HTMLDivElement>) => {
    const el = area.current;
    if (!el || !onRowKey || e.ctrlKey || e.altKey || e.metaKey) return;
    const head = el.querySelector('thead')?.offsetHeight ?? 0;
    const index = onRowKey(e.key, Math.max(1, Math.floor((el.clientHeight - head) / ROW_HEIGHT) - 1));
    if (index === null) return;
    e.preventDefault();
    // The row comes into view below the sticky header.
    scrollRowIntoView(el, index);
  };
  const [first, last] = visibleRange(view.top, view.height, shown.length);
  const seenFrom = Math.floor(view.top / ROW_HEIGHT);
  const seenTo = view.height > 0 ? Math.ceil((view.top + view.height) / ROW_HEIGHT) : last;
  return (
    <div className="table-area" ref={area} tabIndex={0} onKeyDown={onKeyDown}>
      <table className="downloads">
        <thead>
          <tr>
            <th>{t('colName')}</th>
            <th className="col-size">{t('colSize')}</th>
            <th className="col-progress">{t('colProgress')}</th>
            <th className="col-speed">{t('colSpeed')}</th>
            <th className="col-eta">{t('colEta')}</th>
            <th className="col-status">{t('colStatus')}</th>
          </tr>
        </thead>
        <tbody>
          {first > 0 && <Spacer height={first * ROW_HEIGHT} />}
          {shown.slice(first, last).map((d, i) => (
            <Row key={d.id} d={d} selected={selected.has(d.id)} offscreen={first + i < seenFrom || first + i >= seenTo} t={t} onClick={onRowClick} onDoubleClick={onDoubleClick} />
          ))}
          {last < shown.length && <Spacer height={(shown.length - last) * ROW_HEIGHT} />}
        </tbody>
      </table>
    </div>
  );
}
