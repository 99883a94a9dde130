// The phone layout: one column of download cards under tabs and category chips, an add button, a
// clipboard offer and an action sheet per download.
import { useEffect, useLayoutEffect, useMemo, useRef, useState, type ReactNode } from 'react';
import { api } from '../api';
import { pushBack } from '../backStack';
import { errorText, etaOf, formatDuration, formatSize, formatSpeed, percentText, progressOf } from '../format';
import type { Translate } from '../i18n';
import { extractUrl, linkForDisplay } from '../links';
import type { DownloadRecord, Notify } from '../types';
import { cardOffsets, cardRange, cardShape, GUESSED_HEIGHTS } from './cardWindow';
import { Icon } from './Icon';
import { useScrollView } from './useScrollView';
import { ProgressBar } from './MainWindow';
import { Pulse } from './DetailsPanel';

/** The phone's categories: torrents do not run on the phone. */
export const PHONE_CATEGORIES = ['video', 'music', 'compressed', 'documents', 'programs', 'images', 'other'] as const;

export type PhoneTab = 'active' | 'done';

const finished = (d: DownloadRecord) => d.status === 'Completed';

/** The cards of a tab: narrowed to the category when one is chosen, newest first. */
export function cardsOf(list: readonly DownloadRecord[], tab: PhoneTab, category: string | null): DownloadRecord[] {
  const inTab = list.filter((d) => finished(d) === (tab === 'done'));
  const shown = category === null ? inTab : inTab.filter((d) => d.category === category);
  const key = (d: DownloadRecord) => (tab === 'done' ? (d.finished_at ?? 0) : d.added_at);
  return [...shown].sort((a, b) => key(b) - key(a));
}

/** The chips of a tab: the phone's categories that hold a download there, in the list's order. */
export function chipsOf(list: readonly DownloadRecord[], tab: PhoneTab): string[] {
  const present = new Set(list.filter((d) => finished(d) === (tab === 'done')).map((d) => d.category));
  return PHONE_CATEGORIES.filter((c) => present.has(c));
}

/** A card's status words: the running job's note or stage, else its speed and time left. */
export function cardStatus(d: DownloadRecord, t: Translate): string {
  if (d.status !== 'Downloading') return t(d.status);
  if (d.note) return t(d.note);
  if (d.stage && d.stage !== 'Downloading' && d.stage !== 'Done') return t(d.stage);
  const eta = etaOf(d);
  const parts = [(d.speed ?? 0) > 0 ? formatSpeed(d.speed) : null, eta !== null ? formatDuration(eta) : null].filter((p) => p !== null);
  return parts.length > 0 ? parts.join(' · ') : t('Downloading');
}

function sizeText(d: DownloadRecord): string {
  if (d.status === 'Completed') return formatSize(d.size);
  if (d.size) return `${formatSize(d.downloaded)} / ${formatSize(d.size)}`;
  return formatSize(d.downloaded);
}

export interface MobileShellProps {
  list: DownloadRecord[];
  t: Translate;
  notify: Notify;
  /** Opens the Add dialog, with a link or empty. */
  onAdd: (url?: string) => void;
  onSettings: () => void;
  /** Makes this download the whole selection and asks to delete it. */
  onDelete: (id: number) => void;
  /** The update strip while a notice is pending. */
  updateBar?: ReactNode;
}

function MobileCard({ d, t, notify, onOpen }: { d: DownloadRecord; t: Translate; notify: Notify; onOpen: () => void }) {
  const p = progressOf(d);
  const eta = etaOf(d);
  const running = d.status === 'Downloading';
  let quick: { icon: string; label: string; act: () => void };
  if (d.status === 'Completed') quick = { icon: 'file', label: t('openFile'), act: () => api.openFile(d.id).catch((e) => notify(errorText(e))) };
  else if (running || d.status === 'Queued') quick = { icon: 'pause', label: t('pause'), act: () => api.pause([d.id]).catch(() => undefined) };
  else quick = { icon: 'play', label: 'play', act: () => api.resume([d.id]).catch(() => undefined) };
  return (
    <div className="m-card" role="button" tabIndex={0} data-id={d.id} data-shape={cardShape(d)} onClick={onOpen}>
      <span className={`badge m-badge cat-${d.category}`}>
        <Icon name={d.category} size={20} />
      </span>
      <div className="m-body">
        <b className="ellipsis m-name">{d.file_name ?? linkForDisplay(d.url)}</b>
        {d.status !== 'Completed' && <ProgressBar d={d} thin />}
        {running && (d.speed ?? 0) > 0 && (
          <div className="m-live">
            <Pulse moved={d.downloaded} />
            <b>{formatSpeed(d.speed)}</b>
            {eta !== null && <span className="muted">· {formatDuration(eta)}</span>}
          </div>
        )}
        <div className="m-meta">
          <span>{sizeText(d)}</span>
          <span className="ellipsis m-status">
            {d.status !== 'Completed' && p !== null ? `${percentText(p)} · ` : ''}
            {cardStatus(d, t)}
          </span>
        </div>
      </div>
      <button
        className={d.status === 'Completed' ? 'm-quick done' : 'm-quick'}
        aria-label={quick.label}
        onClick={(e) => {
          e.stopPropagation();
          quick.act();
        }}
      >
        <Icon name={quick.icon} size={22} />
      </button>
    </div>
  );
}

function ActionSheet({ d, t, notify, onClose, onDelete }: { d: DownloadRecord; t: Translate; notify: Notify; onClose: () => void; onDelete: () => void }) {
  useEffect(() => pushBack(onClose), [onClose]);
  const report = (p: Promise<unknown>) => p.catch((e) => notify(errorText(e)));
  const item = (label: string, act: () => void, className = 'btn') => (
    <button
      className={className}
      onClick={() => {
        onClose();
        act();
      }}
    >
      {label}
    </button>
  );
  return (
    <div
      className="sheet-overlay"
      onClick={(e) => {
        if (e.target === e.currentTarget) onClose();
      }}
    >
      <div className="sheet" role="dialog" aria-label={d.file_name ?? linkForDisplay(d.url)}>
        <b className="sheet-name">{d.file_name ?? linkForDisplay(d.url)}</b>
        <div className="small muted selectable sheet-url">{linkForDisplay(d.url)}</div>
        {d.error && <div className="error small">{d.error}</div>}
        <div className="sheet-buttons">
          {d.status === 'Completed' && (
            <>
              {item(t('openFile'), () => void report(api.openFile(d.id)), 'btn primary')}
              {item(t('share'), () => void report(api.shareFile(d.id)))}
            </>
          )}
          {(d.status === 'Downloading' || d.status === 'Queued') && item(t('pause'), () => void api.pause([d.id]).catch(() => undefined))}
          {(d.status === 'Paused' || d.status === 'Failed') && item(t('resume'), () => void api.resume([d.id]).catch(() => undefined), 'btn primary')}
          {item(t('copyLink'), () => void navigator.clipboard?.writeText(d.url).catch(() => undefined))}
          {item(t('delete'), onDelete, 'btn danger-text')}
          {item(t('cancel'), () => undefined, 'btn ghost')}
        </div>
      </div>
    </div>
  );
}

/**
 * The scrolling column of cards. Only the cards in view (and a few either side) are in the page,
 * between two paddings that keep the scroll height true: a list of thousands opens and switches
 * tabs as fast as a short one.
 */
function CardList({ cards, t, notify, onOpen }: { cards: DownloadRecord[]; t: Translate; notify: Notify; onOpen: (id: number) => void }) {
  const area = useRef<HTMLDivElement>(null);
  const inner = useRef<HTMLDivElement>(null);
  const view = useScrollView(area, () => inner.current?.offsetTop ?? 0);
  const [heights, setHeights] = useState<readonly number[]>(GUESSED_HEIGHTS);

  // Each shape's true height, taken from the cards drawn, places every card of that shape.
  useLayoutEffect(() => {
    const drawn = inner.current?.querySelectorAll<HTMLElement>('.m-card') ?? [];
    let next: number[] | null = null;
    for (const card of drawn) {
      const shape = Number(card.dataset.shape);
      const height = card.getBoundingClientRect().height;
      if (height > 0 && Math.abs(height - (next ?? heights)[shape]) > 0.5) (next ??= [...heights])[shape] = height;
    }
    if (next) setHeights(next);
  });

  const offsets = useMemo(() => cardOffsets(cards.map(cardShape), heights), [cards, heights]);
  const [first, last] = cardRange(offsets, view.top, view.height);
  return (
    <div className="phone-list" ref={area}>
      <div className="phone-cards" ref={inner} style={{ paddingTop: offsets[first], paddingBottom: offsets[cards.length] - offsets[last] }}>
        {cards.slice(first, last).map((d) => (
          <MobileCard key={d.id} d={d} t={t} notify={notify} onOpen={() => onOpen(d.id)} />
        ))}
      </div>
    </div>
  );
}

export function MobileShell({ list, t, notify, onAdd, onSettings, onDelete, updateBar }: MobileShellProps) {
  const [tab, setTab] = useState<PhoneTab>('active');
  const [category, setCategory] = useState<string | null>(null);
  const [sheetId, setSheetId] = useState<number | null>(null);
  const [offer, setOffer] = useState<string | null>(null);

  // The clipboard is looked at when the layout starts and whenever the page shows again; a link
  // already in the list is not offered.
  const listRef = useLatest(list);
  useEffect(() => {
    const look = () => {
      api.readClipboard().then(
        (text) => {
          const link = extractUrl(String(text ?? ''));
          if (link && !listRef.current.some((d) => d.url === link)) setOffer(link);
        },
        () => undefined,
      );
    };
    look();
    const onVisible = () => {
      if (document.visibilityState === 'visible') look();
    };
    document.addEventListener('visibilitychange', onVisible);
    return () => document.removeEventListener('visibilitychange', onVisible);
  }, [listRef]);

  const running = list.filter((d) => d.status === 'Downloading');
  const speed = running.reduce((sum, d) => sum + (d.speed ?? 0), 0);
  const unfinished = list.filter((d) => !finished(d)).length;
  const done = list.length - unfinished;
  const chips = useMemo(() => chipsOf(list, tab), [list, tab]);
  // A choice whose chip row has gone (one category left) can be neither seen nor undone, so it
  // narrows nothing: otherwise a newly finished download of another kind would stay out of sight.
  const narrowTo = chips.length > 1 ? category : null;
  const cards = useMemo(() => cardsOf(list, tab, narrowTo), [list, tab, narrowTo]);
  const sheet = sheetId === null ? undefined : list.find((d) => d.id === sheetId);
  const closeSheet = useMemo(() => () => setSheetId(null), []);

  // A download that leaves the list takes its sheet with it.
  useEffect(() => {
    if (sheetId !== null && !sheet) setSheetId(null);
  }, [sheetId, sheet]);

  const choose = (next: PhoneTab) => {
    setTab(next);
    setCategory(null);
  };

  return (
    <div className="phone">
      <header className="phone-head">
        <div className="logo">KV</div>
        <div className="phone-title">
          <b>KOLV</b>
          <span className="muted ellipsis">{running.length > 0 ? `${running.length} ${t('active')} · ${formatSpeed(speed)}` : t('app')}</span>
        </div>
      </header>
      {updateBar}
      {chips.length > 1 && (
        <div className="chips">
          <button className={category === null ? 'chip on' : 'chip'} onClick={() => setCategory(null)}>
            {t('all')}
          </button>
          {chips.map((c) => (
            <button key={c} className={category === c ? 'chip on' : 'chip'} onClick={() => setCategory(category === c ? null : c)}>
              <Icon name={c} size={14} /> {t(c)}
            </button>
          ))}
        </div>
      )}
      {tab === 'active' && unfinished > 0 && (
        <div className="phone-all">
          <button className="btn" onClick={() => api.resumeAll().catch(() => undefined)}>
            <Icon name="playAll" /> {t('resumeAll')}
          </button>
          <button className="btn" onClick={() => api.pauseAll().catch(() => undefined)}>
            <Icon name="pauseAll" /> {t('pauseAll')}
          </button>
        </div>
      )}
      {cards.length === 0 ? (
        <div className="phone-list">
          <div className="phone-empty">
            {t(tab === 'done' ? 'emptyDone' : 'emptyPhone')}
            <p className="small muted">{t('phoneFolder')}</p>
          </div>
        </div>
      ) : (
        <CardList cards={cards} t={t} notify={notify} onOpen={setSheetId} />
      )}
      {offer !== null && (
        <div className="clip-offer">
          <b>{t('clipFound')}</b>
          <div className="small muted ellipsis">{offer}</div>
          <div className="row clip-buttons">
            <span className="spacer" />
            <button className="btn ghost" onClick={() => setOffer(null)}>
              {t('no')}
            </button>
            <button
              className="btn primary"
              onClick={() => {
                setOffer(null);
                onAdd(offer);
              }}
            >
              {t('add')}
            </button>
          </div>
        </div>
      )}
      <button className="phone-add" aria-label={t('addUrl')} onClick={() => onAdd('')}>
        <Icon name="add" size={30} />
      </button>
      <nav className="tabbar">
        <button className={tab === 'active' ? 'tab on' : 'tab'} onClick={() => choose('active')}>
          <Icon name="unfinished" size={22} />
          <span>
            {t('tabActive')}
            {unfinished > 0 ? ` (${unfinished})` : ''}
          </span>
        </button>
        <button className={tab === 'done' ? 'tab on' : 'tab'} onClick={() => choose('done')}>
          <Icon name="finished" size={22} />
          <span>
            {t('tabDone')}
            {done > 0 ? ` (${done})` : ''}
          </span>
        </button>
        <button className="tab" onClick={onSettings}>
          <Icon name="gear" size={22} />
          <span>{t('settings')}</span>
        </button>
      </nav>
      {sheet && <ActionSheet d={sheet} t={t} notify={notify} onClose={closeSheet} onDelete={() => onDelete(sheet.id)} />}
    </div>
  );
}

/** A ref that always holds the latest value, for callbacks that outlive a render. */
function useLatest<T>(value: T) {
  const [ref] = useState(() => ({ current: value }));
  ref.current = value;
  return ref;
}
