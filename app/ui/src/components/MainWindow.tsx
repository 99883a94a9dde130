// The desktop window: toolbar, filters, the download table with its details, and the status bar.
import { useCallback, useEffect, useMemo, useRef, type MouseEvent, type ReactNode, type RefObject } from 'react';
import { api } from '../api';
import { ALL, sameFilter, type Filter } from '../filter';
import { formatSpeed } from '../format';
import { localDigits, type Translate } from '../i18n';
import { CATEGORIES, type DownloadRecord, type Notify, type Settings } from '../types';
import { DetailsPanel } from './DetailsPanel';
import { DownloadTable } from './DownloadTable';

export { ProgressBar } from './DownloadTable';
import { Icon } from './Icon';
import { FOCUSABLE, isTab } from './Modal';

export interface MainWindowProps {
  t: Translate;
  list: DownloadRecord[];
  shown: DownloadRecord[];
  settings: Settings;
  filter: Filter;
  setFilter: (f: Filter) => void;
  selection: number[];
  setSelection: (ids: number[]) => void;
  /** A download just added, to bring into view once the list shows it. */
  reveal?: number | null;
  onRevealed?: () => void;
  version: string;
  notify: Notify;
  onAdd: () => void;
  onDelete: () => void;
  onSettings?: () => void;
  onWhenDone: (value: string) => void;
  /** The update notice or extension banner above the table, when one is due. */
  strip?: ReactNode;
}

/** The download the details panel shows: the one selected, else the first running one. */
export function detailsTarget(list: DownloadRecord[], selection: number[]): DownloadRecord | null {
  const ids = new Set(selection);
  const picked = list.filter((d) => ids.has(d.id));
  if (picked.length === 1) return picked[0];
  if (picked.length === 0) return list.find((d) => d.status === 'Downloading') ?? null;
  return null;
}

/** The selection after a click on a row, with Ctrl or Shift as held. */
export function clickSelection(selection: number[], shownIds: number[], id: number, ctrl: boolean, shift: boolean): number[] {
  if (ctrl) return selection.includes(id) ? selection.filter((x) => x !== id) : [...selection, id];
  if (shift && selection.length > 0) {
    const anchor = shownIds.indexOf(selection[selection.length - 1]);
    const clicked = shownIds.indexOf(id);
    // An anchor that the filter hides gives no range to span: the click starts afresh.
    if (anchor < 0 || clicked < 0) return [id];
    const [from, to] = anchor <= clicked ? [anchor, clicked] : [clicked, anchor];
    return shownIds.slice(from, to + 1);
  }
  return [id];
}

/**
 * The row a key moves the selection to in the list of shown ids, or null for a key that does not
 * move it: up and down one row (from the last id picked, or from an end when none is shown), a
 * page of rows, or either end.
 */
export function keyStep(selection: number[], shownIds: number[], key: string, page: number): number | null {
  const count = shownIds.length;
  if (count === 0) return null;
  const at = selection.length > 0 ? shownIds.indexOf(selection[selection.length - 1]) : -1;
  const from = (fresh: number, step: number) => (at < 0 ? fresh : Math.min(count - 1, Math.max(0, at + step)));
  switch (key) {
    case 'ArrowDown':
      return from(0, 1);
    case 'ArrowUp':
      return from(count - 1, -1);
    case 'PageDown':
      return from(0, page);
    case 'PageUp':
      return from(count - 1, -page);
    case 'Home':
      return 0;
    case 'End':
      return count - 1;
    default:
      return null;
  }
}

function ToolButton({ icon, label, onClick, disabled, primary }: { icon: string; label: string; onClick?: () => void; disabled?: boolean; primary?: boolean }) {
  return (
    <button className={primary ? 'tool primary' : 'tool'} data-tip={label} disabled={disabled} onClick={onClick}>
      <Icon name={icon} size={20} />
      <span>{label}</span>
    </button>
  );
}

function Toolbar({ t, list, selection, onAdd, onDelete, onSettings }: Pick<MainWindowProps, 't' | 'list' | 'selection' | 'onAdd' | 'onDelete' | 'onSettings'>) {
  const ids = new Set(selection);
  const picked = list.filter((d) => ids.has(d.id));
  const canResume = picked.some((d) => d.status === 'Paused' || d.status === 'Failed');
  const canPause = picked.some((d) => d.status === 'Downloading' || d.status === 'Queued');
  return (
    <header className="toolbar">
      <div className="brand">
        <div className="logo">KV</div>
        <div className="brand-name">{t('app')}</div>
      </div>
      <div className="tools">
        <ToolButton icon="add" label={t('addUrl')} primary onClick={onAdd} />
        <ToolButton icon="play" label={t('resume')} disabled={!canResume} onClick={() => api.resume(selection).catch(() => undefined)} />
        <ToolButton icon="pause" label={t('pause')} disabled={!canPause} onClick={() => api.pause(selection).catch(() => undefined)} />
        <div className="tool-sep" />
        <ToolButton icon="playAll" label={t('resumeAll')} onClick={() => api.resumeAll().catch(() => undefined)} />
        <ToolButton icon="pauseAll" label={t('pauseAll')} onClick={() => api.pauseAll().catch(() => undefined)} />
        <div className="tool-sep" />
        <ToolButton icon="trash" label={t('delete')} disabled={picked.length === 0} onClick={onDelete} />
        <ToolButton icon="gear" label={t('settings')} onClick={onSettings} />
      </div>
    </header>
  );
}

/** How many downloads each sidebar entry holds, counted in one pass over the list. */
export function sidebarCounts(list: readonly DownloadRecord[]): { all: number; unfinished: number; finished: number; byCategory: Map<string, number> } {
  let finished = 0;
  const byCategory = new Map<string, number>();
  for (const d of list) {
    if (d.status === 'Completed') finished += 1;
    byCategory.set(d.category, (byCategory.get(d.category) ?? 0) + 1);
  }
  return { all: list.length, unfinished: list.length - finished, finished, byCategory };
}

function countOf(counts: ReturnType<typeof sidebarCounts>, f: Filter): number {
  if (f.kind === 'all') return counts.all;
  if (f.kind === 'status') return f.done ? counts.finished : counts.unfinished;
  return counts.byCategory.get(f.category) ?? 0;
}

function Sidebar({ t, list, filter, setFilter }: Pick<MainWindowProps, 't' | 'list' | 'filter' | 'setFilter'>) {
  const counts = useMemo(() => sidebarCounts(list), [list]);
  const entry = (f: Filter, icon: string, label: string) => {
    const count = countOf(counts, f);
    return (
      <button key={label} className={sameFilter(f, filter) ? 'side-entry active' : 'side-entry'} onClick={() => setFilter(f)}>
        <Icon name={icon} size={16} />
        <span className="side-label ellipsis">{label}</span>
        {count > 0 && <span className="side-count">{localDigits(count, t)}</span>}
      </button>
    );
  };
  return (
    <nav className="sidebar">
      {entry(ALL, 'all', t('all'))}
      <div className="side-group">{t('statusGroup')}</div>
      {entry({ kind: 'status', done: false }, 'unfinished', t('unfinished'))}
      {entry({ kind: 'status', done: true }, 'finished', t('finished'))}
      <div className="side-group">{t('categories')}</div>
      {CATEGORIES.map((c) => entry({ kind: 'category', category: c }, c, t(c)))}
    </nav>
  );
}

const WHEN_DONE = ['none', 'exit', 'sleep', 'shutdown'];

function StatusBar({ t, list, settings, version, onWhenDone }: Pick<MainWindowProps, 't' | 'list' | 'settings' | 'version' | 'onWhenDone'>) {
  const running = list.filter((d) => d.status === 'Downloading');
  const total = running.reduce((sum, d) => sum + (d.speed ?? 0), 0);
  return (
    <footer className="statusbar">
      <span>
        {t('totalSpeed')}: <b>{formatSpeed(total, t)}</b>
      </span>
      <span>
        {localDigits(running.length, t)} {t('active')}
      </span>
      <span className="spacer" />
      <label className="when-done" title={t('whenDoneHint')}>
        {t('whenDone')}:{' '}
        <select value={settings.when_done} onChange={(e) => onWhenDone(e.target.value)}>
          {WHEN_DONE.map((v) => (
            <option key={v} value={v}>
              {t(`wd_${v}`)}
            </option>
          ))}
        </select>
      </label>
      <span className="muted">
        {version ? `v${version} · ` : ''}Orva Labs
      </span>
    </footer>
  );
}

/**
 * Tab and Shift+Tab go round the window's controls: past the last one (the when-done choice) the
 * web view would hand the focus to the window frame, a stop that shows nothing, before coming
 * back to the first. While a dialog is open the window is inert and the dialog goes round itself.
 */
function useTabRound(desktop: RefObject<HTMLDivElement | null>) {
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      const box = desktop.current;
      if (!box || !isTab(e) || e.ctrlKey || e.altKey || e.metaKey || e.defaultPrevented) return;
      const active = document.activeElement;
      if (!(active instanceof HTMLElement) || !box.contains(active) || box.closest('[inert]')) return;
      const stops = [...box.querySelectorAll<HTMLElement>(FOCUSABLE)].filter(
        (el) => !(el as HTMLInputElement).disabled && el.tabIndex >= 0 && !el.closest('[inert]') && el.getClientRects().length > 0,
      );
      if (stops.length === 0) return;
      const [first, last] = [stops[0], stops[stops.length - 1]];
      const wrapTo = e.shiftKey ? (active === first ? last : null) : active === last ? first : null;
      if (!wrapTo) return;
      e.preventDefault();
      // Moved by the script, the focus draws its ring only when told that a key moved it.
      wrapTo.focus({ focusVisible: true } as FocusOptions);
    };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, [desktop]);
}

/** A filter as one text, told apart from every other filter. */
function filterName(f: Filter): string {
  return f.kind === 'category' ? `category:${f.category}` : f.kind === 'status' ? `status:${f.done}` : 'all';
}

/** The desktop layout. */
export function MainWindow(props: MainWindowProps) {
  const { t, list, shown, selection, setSelection, notify } = props;
  const target = detailsTarget(list, selection);
  const selected = useMemo(() => new Set(selection), [selection]);
  // One click handler for the life of the window, reading the latest selection and rows, so that
  // the memoised rows never render again only because a handler changed.
  const latest = useRef({ selection, shown, setSelection });
  latest.current = { selection, shown, setSelection };
  const onRowClick = useCallback((e: MouseEvent, id: number) => {
    const { selection: current, shown: rows, setSelection: set } = latest.current;
    set(clickSelection(current, rows.map((d) => d.id), id, e.ctrlKey, e.shiftKey));
  }, []);
  const onRowKey = useCallback((key: string, page: number) => {
    const { selection: current, shown: rows, setSelection: set } = latest.current;
    const index = keyStep(current, rows.map((d) => d.id), key, page);
    if (index !== null) set([rows[index].id]);
    return index;
  }, []);
  const desktop = useRef<HTMLDivElement>(null);
  useTabRound(desktop);
  return (
    <div className="desktop" ref={desktop}>
      <Toolbar {...props} />
      <div className="body-row">
        <Sidebar {...props} />
        <main className="main-col">
          {props.strip}
          {/* Each filter opens at its top: its own table, not the scroll position of the previous one. */}
          <DownloadTable key={filterName(props.filter)} t={t} shown={shown} selected={selected} onRowClick={onRowClick} onRowKey={onRowKey} reveal={props.reveal} onRevealed={props.onRevealed} notify={notify} />
          {/* With nothing to show the panel keeps its room, so the list's height never follows the selection. */}
          {target ? <DetailsPanel key={target.id} d={target} t={t} notify={notify} /> : list.length > 0 && <section className="details" aria-hidden="true" />}
        </main>
      </div>
      <StatusBar {...props} />
    </div>
  );
}
