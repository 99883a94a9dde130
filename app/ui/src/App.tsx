// The root of the page: the program's data as last received, the window's own choices, and the
// wiring of start-up calls, events, notices, the add queue and the keyboard.
import { useCallback, useEffect, useLayoutEffect, useMemo, useReducer, useRef, useState } from 'react';
import { api } from './api';
import { errorText, noticeText, toastText } from './format';
import { makeTranslator, type Translate } from './i18n';
import { ALL, passes, withoutHidden, type Filter } from './filter';
import { isPhone } from './platform';
import type { AddRequest, DownloadRecord, DownloadsPayload, Notify, Settings } from './types';
import { AddDialog } from './dialogs/AddDialog';
import { DeleteDialog } from './dialogs/DeleteDialog';
import { MainWindow } from './components/MainWindow';
import { MobileShell } from './components/MobileShell';
import { BrowserGuideDialog } from './dialogs/BrowserGuideDialog';
import { DesktopStrip, useExtensionBanner } from './dialogs/ExtensionBanner';
import { useUpdateNotice } from './update/useUpdateNotice';
import { UpdateBar } from './update/UpdateBar';
import { extractUrl, linkForDisplay } from './links';
import { SettingsDialog } from './settings/SettingsDialog';

const TOAST_MS = 4000;

/** How often the phone asks for links shared from other apps. */
export const SHARE_POLL_MS = 2000;

/**
 * The open Add dialog's request and the requests waiting behind it, oldest first. `seq` counts the
 * openings: it keys the dialog, so two identical requests in a row still get fresh dialogs.
 */
export interface AddState {
  open: AddRequest | null;
  queue: AddRequest[];
  seq?: number;
}

export type AddAction = { type: 'enqueue'; requests: AddRequest[] } | { type: 'open'; request: AddRequest } | { type: 'close' };

/** Whenever no dialog is open and something waits, the oldest waiting request opens. */
export function addReducer(state: AddState, action: AddAction): AddState {
  let next: AddState;
  switch (action.type) {
    case 'enqueue':
      next = { open: state.open, queue: [...state.queue, ...action.requests], seq: state.seq };
      break;
    case 'open':
      next = { open: action.request, queue: state.queue, seq: (state.seq ?? 0) + 1 };
      break;
    case 'close':
      next = { open: null, queue: state.queue, seq: state.seq };
      break;
  }
  if (next.open === null && next.queue.length > 0) next = { open: next.queue[0], queue: next.queue.slice(1), seq: (next.seq ?? 0) + 1 };
  return next;
}

/**
 * The list after a "downloads" event. A whole list replaces it; changed rows replace the rows with
 * their ids, and every other row stays the same object, so nothing but those rows draws again. A
 * change that names no listed row (one that crossed the page's first list) leaves the list as it is.
 */
export function applyDownloads(list: DownloadRecord[], payload: DownloadsPayload | null): DownloadRecord[] {
  if (Array.isArray(payload)) return payload;
  const changed = payload?.changed;
  if (!Array.isArray(changed) || changed.length === 0) return list;
  const byId = new Map(changed.map((d) => [d.id, d]));
  let replaced = false;
  const next = list.map((d) => {
    const row = byId.get(d.id);
    if (row === undefined) return d;
    replaced = true;
    return row;
  });
  return replaced ? next : list;
}

function isTyping(target: EventTarget | null): boolean {
  const tag = (target as Element | null)?.tagName;
  return tag === 'INPUT' || tag === 'TEXTAREA' || tag === 'SELECT';
}

export function App() {
  const phone = useMemo(() => isPhone(), []);
  const [list, setList] = useState<DownloadRecord[]>([]);
  const [settings, setSettings] = useState<Settings | null>(null);
  const [filter, setFilter] = useState<Filter>(ALL);
  const [selection, setSelection] = useState<number[]>([]);
  // A download just added through the dialog, to bring into view once the list shows it.
  const [reveal, setReveal] = useState<number | null>(null);
  const revealed = useCallback(() => setReveal(null), []);
  const [addState, dispatchAdd] = useReducer(addReducer, { open: null, queue: [] });
  const adding = addState.open;
  const [settingsOpen, setSettingsOpen] = useState(false);
  const [deleteOpen, setDeleteOpen] = useState(false);
  const [toast, setToast] = useState<string | null>(null);
  const [version, setVersion] = useState('');
  const [guideOpen, setGuideOpen] = useState(false);
  const update = useUpdateNotice();
  const banner = useExtensionBanner(guideOpen, !phone);

  const language = settings?.language ?? 'bn';
  const t: Translate = useMemo(() => makeTranslator(language), [language]);
  const tRef = useRef(t);
  tRef.current = t;

  // Every toast timer runs out on its own (a newer toast does not restart the clock of an older
  // one); all of them go when the page goes.
  const timers = useRef(new Set<ReturnType<typeof setTimeout>>());
  useEffect(() => {
    const pending = timers.current;
    return () => {
      for (const id of pending) clearTimeout(id);
      pending.clear();
    };
  }, []);
  const notify: Notify = useCallback((message: string) => {
    setToast(toastText(message, tRef.current));
    const id = setTimeout(() => {
      timers.current.delete(id);
      setToast(null);
    }, TOAST_MS);
    timers.current.add(id);
  }, []);

  // The download list and settings: failures are silent (the loading screen or an empty list
  // stays until the program speaks again).
  useEffect(() => {
    api.list().then(setList, () => undefined);
    api.getSettings().then(setSettings, () => undefined);
    api.appVersion().then((v) => setVersion(String(v ?? '')), () => undefined);
    const offList = api.onList((payload) => setList((current) => applyDownloads(current, payload)));
    const offNotice = api.onNotice((payload) => {
      const notice = String(payload ?? '');
      notify(noticeText(notice, tRef.current));
      // After a when-done action the program has put `when_done` back to "none"; the page must
      // learn that, or its next save would arm the action again.
      if (notice.split(':')[0] === 'when_done') api.getSettings().then(setSettings, () => undefined);
    });
    return () => {
      offList();
      offNotice();
    };
  }, [notify]);

  // Requests handed over from outside. Taking them empties the program's list, so an answer is
  // never dropped, not even one that lands after a strict-mode clean-up of this effect.
  useEffect(() => {
    const take = () => {
      api.takeExternal().then(
        (requests) => {
          if (Array.isArray(requests) && requests.length > 0) dispatchAdd({ type: 'enqueue', requests });
        },
        () => undefined,
      );
    };
    take();
    return api.onExternal(take);
  }, []);

  // Links shared from other phone apps join the add queue: at start, whenever the page shows
  // again, and every 2 s.
  useEffect(() => {
    if (!phone) return;
    const take = () => {
      api.takeShared().then(
        (texts) => {
          if (!Array.isArray(texts)) return;
          const requests = texts.map((text) => extractUrl(String(text))).filter((url): url is string => url !== null).map((url) => ({ url, source: 'share' }));
          if (requests.length > 0) dispatchAdd({ type: 'enqueue', requests });
        },
        () => undefined,
      );
    };
    take();
    const timer = setInterval(take, SHARE_POLL_MS);
    const onVisible = () => {
      if (document.visibilityState === 'visible') take();
    };
    document.addEventListener('visibilitychange', onVisible);
    return () => {
      clearInterval(timer);
      document.removeEventListener('visibilitychange', onVisible);
    };
  }, [phone]);

  // The phone's system bars follow the page's theme, and the system's while the theme is "system".
  const themeSetting = settings ? (settings.theme ?? 'system') : null;
  useEffect(() => {
    if (!phone || themeSetting === null) return;
    const query = typeof window.matchMedia === 'function' ? window.matchMedia('(prefers-color-scheme: dark)') : null;
    const send = () => {
      const dark = themeSetting === 'dark' || (themeSetting === 'system' && !!query?.matches);
      api.setSystemBars(dark).catch(() => undefined);
    };
    send();
    query?.addEventListener?.('change', send);
    return () => query?.removeEventListener?.('change', send);
  }, [phone, themeSetting]);

  // Language and theme live on the root element; the style sheet follows `data-theme`. Set before
  // the first frame that shows the window, so that it is never drawn in the other theme; until
  // then ("themed" not yet set) the page draws no background of its own.
  useLayoutEffect(() => {
    if (!settings) return;
    const root = document.documentElement;
    root.setAttribute('lang', language);
    const theme = settings.theme ?? 'system';
    if (theme === 'system') root.removeAttribute('data-theme');
    else root.setAttribute('data-theme', theme);
    root.classList.add('themed');
  }, [settings, language]);

  const listRef = useRef(list);
  listRef.current = list;
  const listedIds = useCallback(() => new Set(listRef.current.map((d) => d.id)), []);

  const shown = useMemo(() => list.filter((d) => passes(d, filter)), [list, filter]);
  const shownRef = useRef(shown);
  shownRef.current = shown;

  // The selection is what the window shows: a row that the filter hides, after a change of filter
  // or an update that moved the download out of it, leaves the selection before the frame is drawn.
  useLayoutEffect(() => {
    setSelection((current) => withoutHidden(current, list, filter));
  }, [list, filter]);
  // The selected downloads that the list holds, in the order they were picked: what Delete removes.
  const doomed = useMemo(() => {
    if (selection.length === 0) return [];
    const byId = new Map(list.map((d) => [d.id, d]));
    return selection.map((id) => byId.get(id)).filter((d): d is DownloadRecord => d !== undefined);
  }, [selection, list]);

  const openAdd = useCallback((url = '') => dispatchAdd({ type: 'open', request: { url } }), []);
  // The Add dialog's actions keep their identity for the page's life: the dialog depends on nothing
  // of the list, so the list's update every 500 ms leaves it alone while the user types.
  const onAdded = useCallback((id: number | null) => {
    // The download just added (or the one already listed for the link) becomes the selection, so
    // the toolbar acts on the row the details panel shows.
    setFilter(ALL);
    if (id !== null) setSelection([id]);
    setReveal(id);
  }, []);
  const closeAdd = useCallback(() => dispatchAdd({ type: 'close' }), []);
  const dialogOpen = adding !== null || settingsOpen || deleteOpen;

  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (isTyping(e.target) || dialogOpen) return;
      const ctrl = e.ctrlKey;
      // A key the page acts on is the page's alone: left to the web view, Ctrl+V would also paste
      // into the address field that the dialog has just focused, on top of its clipboard offer.
      if (ctrl && e.key.toLowerCase() === 'v') {
        e.preventDefault();
        openAdd('');
      } else if (e.key === 'Delete') {
        e.preventDefault();
        if (doomed.length > 0) setDeleteOpen(true);
      } else if (ctrl && e.key.toLowerCase() === 'a') {
        e.preventDefault();
        setSelection(shownRef.current.map((d) => d.id));
      }
    };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, [dialogOpen, doomed, openAdd]);

  const saveWhenDone = useCallback(
    (value: string) => {
      if (!settings) return;
      api.saveSettings({ ...settings, when_done: value }).then(setSettings, (e) => notify(errorText(e)));
    },
    [settings, notify],
  );

  const confirmDelete = useCallback(
    (deleteFile: boolean) => {
      api.remove(doomed.map((d) => d.id), deleteFile).catch(() => undefined);
      setSelection([]);
      setDeleteOpen(false);
    },
    [doomed],
  );

  if (!settings) {
    return <div className="loading muted">ORVA Download Manager…</div>;
  }

  return (
    <>
      {phone ? (
        <MobileShell
          list={list}
          t={t}
          notify={notify}
          onAdd={openAdd}
          onSettings={() => setSettingsOpen(true)}
          onDelete={(id) => {
            setSelection([id]);
            setDeleteOpen(true);
          }}
          updateBar={update.notice && <UpdateBar notice={update.notice} t={t} notify={notify} phone onLater={update.putOff} />}
        />
      ) : (
        <MainWindow
          t={t}
          list={list}
          shown={shown}
          settings={settings}
          filter={filter}
          setFilter={setFilter}
          selection={selection}
          setSelection={setSelection}
          reveal={reveal}
          onRevealed={revealed}
          version={version}
          notify={notify}
          onAdd={() => openAdd('')}
          onDelete={() => setDeleteOpen(true)}
          onSettings={() => setSettingsOpen(true)}
          onWhenDone={saveWhenDone}
          strip={
            <DesktopStrip
              notice={update.notice}
              bannerWanted={banner.wanted}
              t={t}
              notify={notify}
              onUpdateLater={update.putOff}
              onBannerLater={banner.putOff}
              onShowGuide={() => setGuideOpen(true)}
            />
          }
        />
      )}
      {adding && (
        <AddDialog
          key={addState.seq ?? 0}
          request={adding}
          settings={settings}
          t={t}
          notify={notify}
          onAdded={onAdded}
          onClose={closeAdd}
          listedIds={listedIds}
        />
      )}
      {settingsOpen && (
        <SettingsDialog
          settings={settings}
          t={t}
          notify={notify}
          phone={phone}
          onClose={() => setSettingsOpen(false)}
          onSaved={setSettings}
          onBrowserGuide={() => {
            setSettingsOpen(false);
            setGuideOpen(true);
          }}
        />
      )}
      {guideOpen && <BrowserGuideDialog t={t} notify={notify} onClose={() => setGuideOpen(false)} />}
      {deleteOpen && <DeleteDialog t={t} names={doomed.map((d) => d.file_name ?? linkForDisplay(d.url))} onCancel={() => setDeleteOpen(false)} onConfirm={confirmDelete} />}
      {toast !== null && (
        <div className="toast" role="status" onClick={() => setToast(null)}>
          {toast}
        </div>
      )}
    </>
  );
}
