// The desktop window: toolbar, filters, the download table with its details, and the status bar.
import type { MouseEvent, ReactNode } from 'react';
import { api } from '../api';
import type { Notify } from '../App';
import { ALL, passes, sameFilter, type Filter } from '../filter';
import { errorText, etaOf, formatDuration, formatSize, formatSpeed, progressOf, statusText } from '../format';
import type { Translate } from '../i18n';
import { CATEGORIES, type DownloadRecord, type Settings } from '../types';
import { DetailsPanel } from './DetailsPanel';
import { Icon } from './Icon';

export interface MainWindowProps {
  t: Translate;
  list: DownloadRecord[];
  shown: DownloadRecord[];
  settings: Settings;
  filter: Filter;
  setFilter: (f: Filter) => void;
  selection: number[];
  setSelection: (ids: number[]) => void;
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
  const picked = list.filter((d) => selection.includes(d.id));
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

function ToolButton({ icon, label, onClick, disabled, primary }: { icon: string; label: string; onClick?: () => void; disabled?: boolean; primary?: boolean }) {
  return (
    <button className={primary ? 'tool primary' : 'tool'} title={label} disabled={disabled} onClick={onClick}>
      <Icon name={icon} size={20} />
      <span>{label}</span>
    </button>
  );
}

function Toolbar({ t, list, selection, onAdd, onDelete, onSettings }: Pick<MainWindowProps, 't' | 'list' | 'selection' | 'onAdd' | 'onDelete' | 'onSettings'>) {
  const picked = list.filter((d) => selection.includes(d.id));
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
        <ToolButton icon="trash" label={t('delete')} disabled={selection.length === 0} onClick={onDelete} />
        <ToolButton icon="gear" label={t('settings')} onClick={onSettings} />
      </div>
    </header>
  );
}

function Sidebar({ t, list, filter, setFilter }: Pick<MainWindowProps, 't' | 'list' | 'filter' | 'setFilter'>) {
  const entry = (f: Filter, icon: string, label: string) => {
    const count = list.filter((d) => passes(d, f)).length;
    return (
      <button key={label} className={sameFilter(f, filter) ? 'side-entry active' : 'side-entry'} onClick={() => setFilter(f)}>
        <Icon name={icon} size={16} />
        <span className="side-label ellipsis">{label}</span>
        {count > 0 && <span className="side-count">{count}</span>}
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

/** A row's progress bar, coloured by its status; striped while a running download's size is unknown. */
export function ProgressBar({ d, thin }: { d: DownloadRecord; thin?: boolean }) {
  const p = progressOf(d);
  const width = p === null ? '100%' : `${(p * 100).toFixed(1)}%`;
  const indeterminate = p === null && d.status === 'Downloading';
  return (
    <div className={`bar status-${d.status}${thin ? ' thin' : ''}`}>
      <div className={indeterminate ? 'fill indeterminate' : 'fill'} style={{ width }} />
      {!thin && <span className="bar-text">{p === null ? '' : `${(p * 100).toFixed(1)}%`}</span>}
    </div>
  );
}

function DownloadTable({ t, shown, selection, setSelection, notify }: Pick<MainWindowProps, 't' | 'shown' | 'selection' | 'setSelection' | 'notify'>) {
  if (shown.length === 0) {
    return (
      <div className="table-area">
        <div className="empty">{t('empty')}</div>
      </div>
    );
  }
  const ids = shown.map((d) => d.id);
  const onClick = (e: MouseEvent, id: number) => setSelection(clickSelection(selection, ids, id, e.ctrlKey, e.shiftKey));
  const onDoubleClick = (d: DownloadRecord) => {
    if (d.status === 'Completed') api.openFile(d.id).catch((e) => notify(errorText(e)));
    else if (d.status === 'Downloading' || d.status === 'Queued') api.pause([d.id]).catch(() => undefined);
    else api.resume([d.id]).catch(() => undefined);
  };
  return (
    <div className="table-area">
      <table className="downloads">
        <thead>
          <tr>
            <th>{t('colName')}</th>
            <th style={{ width: 90 }}>{t('colSize')}</th>
            <th style={{ width: 170 }}>{t('colProgress')}</th>
            <th style={{ width: 100 }}>{t('colSpeed')}</th>
            <th className="col-eta" style={{ width: 80 }}>
              {t('colEta')}
            </th>
            <th style={{ width: 140 }}>{t('colStatus')}</th>
          </tr>
        </thead>
        <tbody>
          {shown.map((d) => {
            const running = d.status === 'Downloading';
            const status = statusText(d, t);
            return (
              <tr
                key={d.id}
                className={selection.includes(d.id) ? 'selected' : undefined}
                title={d.error ?? d.url}
                onClick={(e) => onClick(e, d.id)}
                onDoubleClick={() => onDoubleClick(d)}
                data-id={d.id}
              >
                <td>
                  <div className="name-cell">
                    <span className={`badge cat-${d.category}`}>
                      <Icon name={d.category} size={15} />
                    </span>
                    <span className="ellipsis">{d.file_name ?? d.url}</span>
                  </div>
                </td>
                <td>{formatSize(d.size)}</td>
                <td>
                  <ProgressBar d={d} />
                </td>
                <td>{running && (d.speed ?? 0) > 0 ? formatSpeed(d.speed) : ''}</td>
                <td className="col-eta">{running ? formatDuration(etaOf(d)) : ''}</td>
                <td className={`status-text status-${d.status}`} title={status}>
                  {status}
                </td>
              </tr>
            );
          })}
        </tbody>
      </table>
    </div>
  );
}

const WHEN_DONE = ['none', 'exit', 'sleep', 'shutdown'];

function StatusBar({ t, list, settings, version, onWhenDone }: Pick<MainWindowProps, 't' | 'list' | 'settings' | 'version' | 'onWhenDone'>) {
  const running = list.filter((d) => d.status === 'Downloading');
  const total = running.reduce((sum, d) => sum + (d.speed ?? 0), 0);
  return (
    <footer className="statusbar">
      <span>
        {t('totalSpeed')}: <b>{formatSpeed(total)}</b>
      </span>
      <span>
        {running.length} {t('active')}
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

/** The desktop layout. */
export function MainWindow(props: MainWindowProps) {
  const { t, list, selection, notify } = props;
  const target = detailsTarget(list, selection);
  return (
    <div className="desktop">
      <Toolbar {...props} />
      <div className="body-row">
        <Sidebar {...props} />
        <main className="main-col">
          {props.strip}
          <DownloadTable {...props} />
          {target && <DetailsPanel key={target.id} d={target} t={t} notify={notify} />}
        </main>
      </div>
      <StatusBar {...props} />
    </div>
  );
}
