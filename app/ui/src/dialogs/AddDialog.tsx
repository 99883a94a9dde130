// Turns one add request into downloads: a typed or pasted address, a picked .torrent file, or a
// request handed over from outside, with the torrent's files, a site's real qualities and a
// playlist's entries to choose from.
import { memo, useEffect, useLayoutEffect, useRef, useState } from 'react';
import { api } from '../api';
import { errorText, folderErrorText, formatDuration, formatSize } from '../format';
import { fill, localDigits, type Translate } from '../i18n';
import { isPlaylistUrl, isStreamAddress, isTorrentLink, isValidAddress, isVideoSiteUrl, webLink } from '../links';
import { isPhone } from '../platform';
import type { AddRequest, DownloadOptions, Notify, Settings } from '../types';
import { Icon } from '../components/Icon';
import { Check, Modal } from '../components/Modal';
import './dialogs.css';

export interface TorrentFile {
  index: number;
  name: string;
  size: number;
}

export interface TorrentInfo {
  name: string;
  total_size?: number;
  files: TorrentFile[];
}

export interface QualityOption {
  value: string;
  label: string;
  size: number | null;
}

export interface SiteInfo {
  title?: string | null;
  duration?: number | null;
  heights?: number[];
  options: QualityOption[];
  audio_size: number | null;
}

export interface PlaylistEntry {
  url: string;
  title: string;
  duration: number | null;
}

export interface SitePlaylist {
  title: string;
  entries: PlaylistEntry[];
}

/** How long a typed site address must stay unchanged before its qualities are asked for. */
export const SITE_INFO_DELAY_MS = 500;
/** How long the clipboard may take to answer when the dialog opens empty. */
export const CLIPBOARD_WAIT_MS = 400;

/** The clipboard's text as the program reads it; an unavailable clipboard reads as empty. */
export async function readClipboardText(): Promise<string> {
  try {
    return await api.clipboardText();
  } catch {
    return '';
  }
}

/** The clipboard's text, or empty when it has not answered within the wait. */
export function clipboardWithin(ms: number, read: () => Promise<string> = readClipboardText): Promise<string> {
  return Promise.race([read().catch(() => ''), new Promise<string>((resolve) => setTimeout(() => resolve(''), ms))]);
}

/** What an empty dialog does with the clipboard's text: fill the address, or say why it did not. */
export type ClipboardOffer = { address: string } | { notice: 'clipNoLink' | 'clipSeveral'; lines: number } | null;

/**
 * The clipboard's text offered by the rule the address field is judged by, so that whatever would
 * be accepted typed in (a link with a space, a magnet, a .torrent path) is offered too. Several
 * lines are not one address: the field would run them together. An empty clipboard says nothing.
 */
export function clipboardOffer(text: string): ClipboardOffer {
  const lines = text.split(/\r\n|\r|\n/).map((line) => line.trim()).filter((line) => line !== '');
  if (lines.length === 0) return null;
  if (lines.length > 1) return { notice: 'clipSeveral', lines: lines.length };
  return isValidAddress(lines[0]) ? { address: lines[0] } : { notice: 'clipNoLink', lines: 1 };
}

/**
 * The quality to keep once a site's real options are known: "best", "mp3" and listed values stay;
 * any other choice takes the highest option not above it (a non-number counts as 0), else "best".
 */
export function adjustQuality(choice: string, options: QualityOption[]): string {
  if (choice === 'best' || choice === 'mp3' || options.some((o) => o.value === choice)) return choice;
  const wanted = Number(choice);
  const limit = Number.isFinite(wanted) && choice.trim() !== '' ? wanted : 0;
  const fit = options.find((o) => Number(o.value) <= limit);
  return fit ? fit.value : 'best';
}

/** A playlist entry's file name from its title: forbidden and control characters become spaces. */
export function playlistFileName(title: string | null | undefined, quality: string): string | null {
  const cleaned = (title ?? '')
    .replace(/[<>:"/\\|?*\u0000-\u001f]/g, ' ')
    .replace(/\s+/g, ' ')
    .trim();
  const cut = Array.from(cleaned).slice(0, 150).join('');
  if (cut === '') return null;
  return `${cut}.${quality === 'mp3' ? 'mp3' : 'mp4'}`;
}

/** The download id an add answered with, when it is one. */
function idOf(answer: unknown): number | null {
  return typeof answer === 'number' && Number.isFinite(answer) ? answer : null;
}

function sizeSuffix(size: number | null | undefined, t: Translate): string {
  return typeof size === 'number' && size > 0 ? ` · ≈ ${formatSize(size, t)}` : '';
}

const FIXED_QUALITIES: { value: string; label: string; siteOnly?: boolean }[] = [
  { value: 'best', label: '' },
  { value: '2160', label: '4K (2160p)', siteOnly: true },
  { value: '1440', label: '1440p', siteOnly: true },
  { value: '1080', label: '1080p' },
  { value: '720', label: '720p' },
  { value: '480', label: '480p' },
  { value: '360', label: '360p' },
  { value: 'worst', label: '' },
  { value: 'mp3', label: '', siteOnly: true },
];

export interface AddDialogProps {
  request: AddRequest;
  settings: Settings;
  t: Translate;
  notify: Notify;
  /** Called once the downloads are added, with the id of the last one. */
  onAdded: (id: number | null) => void;
  onClose: () => void;
  /**
   * The ids the page lists at this moment. The program answers a link that is already listed (and
   * not finished) with that download's id and adds nothing: an answer among the ids listed before
   * the call is such a download, never a new one.
   */
  listedIds?: () => ReadonlySet<number>;
  phone?: boolean;
}

export const AddDialog = memo(function AddDialog({ request, settings, t, notify, onAdded, onClose, listedIds = () => new Set<number>(), phone = isPhone() }: AddDialogProps) {
  const [url, setUrl] = useState(request.url ?? '');
  const [dir, setDir] = useState(settings.download_dir);
  const [fileName, setFileName] = useState(request.file_name ?? '');
  const [connections, setConnections] = useState(settings.connections);
  const [quality, setQuality] = useState(request.quality ? request.quality : 'best');
  const [advancedOpen, setAdvancedOpen] = useState(false);
  const [referer, setReferer] = useState(request.referer ?? '');
  const [cookie, setCookie] = useState(request.cookie ?? '');
  const [busy, setBusy] = useState(false);
  // Why the program refused the chosen folder; shown under it until the folder is changed.
  const [folderError, setFolderError] = useState<string | null>(null);
  const busyRef = useRef(false);
  const defaultLangs = (settings.subtitle_langs ?? '').trim();
  const [subtitlesOn, setSubtitlesOn] = useState(defaultLangs !== '');
  const [subtitleLangs, setSubtitleLangs] = useState(defaultLangs !== '' ? defaultLangs : 'bn,en');
  const [thumbFile, setThumbFile] = useState(Boolean(settings.thumb_file));
  const [thumbEmbed, setThumbEmbed] = useState(Boolean(settings.thumb_embed));

  const [torrent, setTorrent] = useState<TorrentInfo | null>(null);
  const [ticked, setTicked] = useState<number[]>([]);
  const [torrentLoading, setTorrentLoading] = useState(false);
  const [torrentError, setTorrentError] = useState<string | null>(null);

  const [playlist, setPlaylist] = useState<SitePlaylist | null>(null);
  const [entriesTicked, setEntriesTicked] = useState<number[]>([]);
  const [playlistLoading, setPlaylistLoading] = useState(false);
  const [playlistError, setPlaylistError] = useState<string | null>(null);

  const [siteInfo, setSiteInfo] = useState<SiteInfo | null>(null);
  const [checking, setChecking] = useState(false);
  const [siteFailed, setSiteFailed] = useState(false);

  const trimmed = url.trim();
  const torrentLink = isTorrentLink(url);
  const valid = isValidAddress(url);
  const forcedSite = Boolean(request.force_site) && trimmed === (request.url ?? '');
  const siteMode = isVideoSiteUrl(url) || forcedSite;
  const qualityShown = siteMode || isStreamAddress(url);
  const playlistLink = isPlaylistUrl(url);
  const siteAddress = siteMode && valid && playlist === null && !trimmed.includes('/playlist?list=') ? trimmed : null;

  // A magnet link or .torrent file opened from the file manager ("torrent") was added by the user
  // here, like a typed link: only a browser's hand-off is "from browser".
  const title = request.source === 'share' ? t('fromShare') : request.source && request.source !== 'torrent' ? t('fromBrowser') : t('addUrl');

  // Each edit of the address starts a new generation: a file list still on its way for an older
  // address must not come back, or its file indices would be sent with another torrent.
  const torrentGeneration = useRef(0);
  const loadTorrent = async (address: string = url) => {
    const generation = torrentGeneration.current;
    setTorrentLoading(true);
    setTorrentError(null);
    try {
      const info = (await api.torrentFiles(address.trim())) as TorrentInfo;
      if (generation !== torrentGeneration.current) return;
      const files = Array.isArray(info?.files) ? info.files : [];
      setTorrent({ ...info, files });
      setTicked(files.map((f) => f.index));
      if (files.length > 1) setFileName((current) => (current.trim() === '' ? String(info.name ?? '') : current));
    } catch (e) {
      if (generation === torrentGeneration.current) setTorrentError(errorText(e));
    } finally {
      if (generation === torrentGeneration.current) setTorrentLoading(false);
    }
  };

  const loadPlaylist = async () => {
    setPlaylistLoading(true);
    setPlaylistError(null);
    try {
      const answer = (await api.sitePlaylist(url.trim())) as SitePlaylist;
      const entries = Array.isArray(answer?.entries) ? answer.entries : [];
      setPlaylist({ ...answer, entries });
      setEntriesTicked(entries.map((_, i) => i));
    } catch (e) {
      setPlaylistError(errorText(e));
    } finally {
      setPlaylistLoading(false);
    }
  };

  // What the dialog opened with decides the loads that start by themselves; a ref keeps the
  // strict-mode second run of this effect from asking twice.
  const started = useRef(false);
  useEffect(() => {
    if (started.current) return;
    started.current = true;
    const opening = request.url ?? '';
    if (isTorrentLink(opening) && !/^\s*magnet:/i.test(opening)) void loadTorrent(opening);
    if (opening.includes('/playlist?list=')) void loadPlaylist();
  }, []);

  // An empty dialog offers the clipboard's address, if the clipboard answers quickly and the
  // user has not started typing meanwhile; a text it cannot take is named in one line instead.
  const addressField = useRef<HTMLInputElement>(null);
  const selectOffered = useRef(false);
  const [clipNotice, setClipNotice] = useState<string | null>(null);
  useEffect(() => {
    if ((request.url ?? '') !== '') return;
    let open = true;
    void clipboardWithin(CLIPBOARD_WAIT_MS).then((text) => {
      const offer = clipboardOffer(text);
      if (!open || offer === null) return;
      if ('notice' in offer) {
        setClipNotice(fill(t(offer.notice), 'n', localDigits(offer.lines, t)));
        return;
      }
      setUrl((current) => {
        if (current !== '') return current;
        selectOffered.current = true;
        return offer.address;
      });
    });
    return () => {
      open = false;
    };
  }, [request.url]);
  // The offered link is selected, so that typing or pasting another one replaces it rather than
  // running on from its end.
  useLayoutEffect(() => {
    if (!selectOffered.current) return;
    selectOffered.current = false;
    const field = addressField.current;
    if (field && document.activeElement === field) field.select();
  }, [url]);

  // A site's real qualities, asked for once its address has held still; a new address drops
  // whatever the previous one was still waiting for.
  useEffect(() => {
    setSiteInfo(null);
    setSiteFailed(false);
    setChecking(false);
    if (siteAddress === null) return;
    let current = true;
    const timer = setTimeout(() => {
      setChecking(true);
      api.siteInfo(siteAddress).then(
        (answer) => {
          if (!current) return;
          const info = answer as SiteInfo | null;
          if (!info || !Array.isArray(info.options) || info.options.length === 0) {
            setSiteFailed(true);
          } else {
            setSiteInfo(info);
            setQuality((choice) => adjustQuality(choice, info.options));
          }
          setChecking(false);
        },
        () => {
          if (!current) return;
          setSiteFailed(true);
          setChecking(false);
        },
      );
    }, SITE_INFO_DELAY_MS);
    return () => {
      current = false;
      clearTimeout(timer);
    };
  }, [siteAddress]);

  const changeAddress = (text: string) => {
    torrentGeneration.current += 1;
    setClipNotice(null);
    setUrl(text);
    setTorrent(null);
    setTicked([]);
    setTorrentLoading(false);
  };

  const toggle = (list: number[], item: number, on: boolean) => (on ? (list.includes(item) ? list : [...list, item]) : list.filter((x) => x !== item));

  const openTorrentFile = async () => {
    try {
      const path = await api.pick({ kind: 'file', title: null, start: null, filters: [{ name: 'Torrent', extensions: ['torrent'] }] });
      if (!path) return;
      changeAddress(path);
      await loadTorrent(path);
    } catch (e) {
      notify(errorText(e));
    }
  };

  const browse = async () => {
    try {
      const chosen = await api.pick({ kind: 'folder', title: null, start: dir || null, filters: [] });
      if (chosen) {
        setDir(chosen);
        setFolderError(null);
      }
    } catch (e) {
      notify(errorText(e));
    }
  };

  // A refused folder is told beside the folder field, where it can be put right; any other
  // failure goes to the toast.
  const addFailed = (e: unknown) => {
    const folder = folderErrorText(errorText(e), t);
    if (folder === null) notify(errorText(e));
    else setFolderError(folder);
  };

  const submit = async (start: boolean) => {
    if (busyRef.current) return;
    if (!isValidAddress(url)) {
      notify(t('invalidUrl'));
      return;
    }
    busyRef.current = true;
    setBusy(true);
    try {
      const siteExtras = siteMode;
      const options: DownloadOptions = {
        connections,
        quality,
        referer: referer !== '' ? referer : null,
        cookie: cookie !== '' ? cookie : null,
        user_agent: request.user_agent ?? null,
        headers: [],
        files: torrentLink && torrent && ticked.length < torrent.files.length ? [...ticked] : null,
        subtitles: siteExtras && subtitlesOn && quality !== 'mp3' && subtitleLangs.trim() !== '' ? subtitleLangs.trim() : null,
        thumb_file: siteExtras ? thumbFile : null,
        thumb_embed: siteExtras ? thumbEmbed : null,
        force_site: forcedSite,
      };
      if (torrentLink && torrent && ticked.length === 0) {
        notify(t('selectNone'));
        return;
      }
      const folder = dir !== settings.download_dir ? dir : null;
      const cookies = request.cookies_txt ?? null;
      if (playlist) {
        if (entriesTicked.length === 0) {
          notify(t('selectNone'));
          return;
        }
        const before = listedIds();
        let last: number | null = null;
        let kept = 0;
        for (const i of entriesTicked) {
          const entry = playlist.entries[i];
          try {
            last = idOf(await api.add(entry.url, folder, playlistFileName(entry.title, quality), options, start, cookies));
          } catch (e) {
            addFailed(e);
            return;
          }
          if (last !== null && before.has(last)) kept += 1;
        }
        // The entries' names come from their titles; only a folder can have been given here.
        if (kept === entriesTicked.length) notify(t(folder !== null ? 'alreadyListedDir' : 'alreadyListed'));
        else if (kept > 0) notify(fill(t('alreadyListedSome'), 'n', localDigits(kept, t)));
        onAdded(last);
        onClose();
        return;
      }
      const before = listedIds();
      let id: number | null;
      try {
        // A web link goes as a browser sends it, its blanks encoded; a magnet link or a path as typed.
        id = idOf(await api.add(webLink(trimmed) ?? trimmed, folder, fileName.trim() || null, options, start, cookies));
      } catch (e) {
        addFailed(e);
        return;
      }
      // The same link still in the list: nothing new was made; the user is told so, and which of the
      // folder and name given here went unused, and is shown the download that is there.
      if (id !== null && before.has(id)) {
        const named = fileName.trim() !== '';
        notify(t(folder !== null ? (named ? 'alreadyListedBoth' : 'alreadyListedDir') : named ? 'alreadyListedName' : 'alreadyListed'));
      }
      onAdded(id);
      onClose();
    } finally {
      busyRef.current = false;
      setBusy(false);
    }
  };

  const tickedSize = torrent ? torrent.files.filter((f) => ticked.includes(f.index)).reduce((sum, f) => sum + (f.size ?? 0), 0) : 0;

  return (
    <Modal title={title} wide onClose={onClose}>
      <div className="field">
        <span>{t('url')}</span>
        <div className="row">
          <input
            ref={addressField}
            autoFocus
            aria-label={t('url')}
            spellCheck={false}
            inputMode={phone ? 'url' : undefined}
            value={url}
            placeholder={phone ? 'https://…' : 'https://  /  magnet:?…'}
            onChange={(e) => changeAddress(e.target.value)}
            onKeyDown={(e) => {
              if (e.key === 'Enter') void submit(true);
            }}
          />
          {!phone && (
            <button className="btn" onClick={() => void openTorrentFile()}>
              <Icon name="torrent" size={16} />
              {t('openTorrent')}
            </button>
          )}
        </div>
        {clipNotice !== null && url === '' && (
          <span className="small muted clip-notice" role="status">
            {clipNotice}
          </span>
        )}
      </div>

      {phone && torrentLink && <div className="error add-note">{t('not_on_phone_yet')}</div>}

      {torrentLink && (
        <div className="field">
          <span>{t('torrentFiles')}</span>
          {torrentLoading ? (
            <div className="muted">{t('loadingFiles')}</div>
          ) : torrent ? (
            <div className="list-box">
              <div className="list-head">
                <b className="ellipsis">{torrent.name}</b>
                <span className="muted list-count">
                  {localDigits(`${ticked.length}/${torrent.files.length}`, t)} {t('selected')} · {formatSize(tickedSize, t)}
                </span>
                <span className="spacer" />
                <button className="btn link" onClick={() => setTicked(torrent.files.map((f) => f.index))}>
                  {t('selectAll')}
                </button>
                <button className="btn link" onClick={() => setTicked([])}>
                  {t('selectNone')}
                </button>
              </div>
              <div className="list-rows">
                {torrent.files.map((f) => (
                  <label key={f.index} className="list-row">
                    <input type="checkbox" checked={ticked.includes(f.index)} onChange={(e) => setTicked((list) => toggle(list, f.index, e.target.checked))} />
                    <span className="ellipsis list-name" title={f.name}>
                      {f.name}
                    </span>
                    <span className="list-size">{formatSize(f.size, t)}</span>
                  </label>
                ))}
              </div>
            </div>
          ) : (
            <div className="row wrap">
              <button className="btn" onClick={() => void loadTorrent()}>
                {t('loadFiles')}
              </button>
              {torrentError !== null && <span className="error">{torrentError}</span>}
            </div>
          )}
        </div>
      )}

      {phone ? (
        <p className="muted add-note">{t('phoneFolder')}</p>
      ) : (
        <div className="field">
          <span>{t('saveTo')}</span>
          <div className="row">
            <input
              aria-label={t('saveTo')}
              aria-invalid={folderError !== null}
              value={dir}
              onChange={(e) => {
                setDir(e.target.value);
                setFolderError(null);
              }}
            />
            <button className="btn" onClick={() => void browse()}>
              <Icon name="folder" size={16} />
              {t('browse')}
            </button>
          </div>
          {folderError !== null && (
            <div className="error small" role="alert">
              {folderError}
            </div>
          )}
        </div>
      )}
      {phone && folderError !== null && (
        <div className="error small add-note" role="alert">
          {folderError}
        </div>
      )}

      <div className="cols">
        <label className="field">
          <span>{t('fileName')}</span>
          <input
            value={fileName}
            onChange={(e) => setFileName(e.target.value)}
            onKeyDown={(e) => {
              if (e.key === 'Enter') void submit(true);
            }}
          />
        </label>
        <label className="field">
          <span>
            {t('connections')}: {localDigits(connections, t)}
          </span>
          <input type="range" min={1} max={32} step={1} value={connections} onChange={(e) => setConnections(Number(e.target.value))} />
        </label>
      </div>

      {qualityShown && (
        <label className="field">
          <span>{t('quality')}</span>
          {siteInfo ? (
            <select value={quality} onChange={(e) => setQuality(e.target.value)}>
              <option value="best">
                {t('best')} — {siteInfo.options[0].label}
                {sizeSuffix(siteInfo.options[0].size, t)}
              </option>
              {siteInfo.options.map((o) => (
                <option key={o.value} value={o.value}>
                  {o.label}
                  {sizeSuffix(o.size, t)}
                </option>
              ))}
              <option value="mp3">
                {t('mp3')}
                {sizeSuffix(siteInfo.audio_size, t)}
              </option>
            </select>
          ) : (
            <select value={quality} disabled={checking} onChange={(e) => setQuality(e.target.value)}>
              {FIXED_QUALITIES.filter((q) => siteMode || !q.siteOnly).map((q) => (
                <option key={q.value} value={q.value}>
                  {q.value === 'best' ? t('best') : q.value === 'worst' ? t('worst') : q.value === 'mp3' ? t('mp3') : q.label}
                </option>
              ))}
            </select>
          )}
          {checking ? (
            <span className="small muted">{t('qualityChecking')}</span>
          ) : siteInfo ? (
            <span className="small muted">{t('qualityReal')}</span>
          ) : siteFailed && siteAddress !== null ? (
            <span className="small muted">{t('qualityUnknown')}</span>
          ) : null}
        </label>
      )}

      {siteMode && quality !== 'mp3' && (
        <div className="row wrap add-subs">
          <Check label={t('subtitles')} checked={subtitlesOn} onChange={setSubtitlesOn} />
          {subtitlesOn && (
            <input className="subs-langs" value={subtitleLangs} placeholder={t('subtitleLangs')} onChange={(e) => setSubtitleLangs(e.target.value)} />
          )}
        </div>
      )}

      {siteMode && (
        <>
          <Check label={quality === 'mp3' ? t('thumbCover') : t('thumbEmbed')} checked={thumbEmbed} onChange={setThumbEmbed} />
          <Check label={t('thumbFile')} checked={thumbFile} onChange={setThumbFile} />
        </>
      )}

      {(playlistLink || playlist !== null) && (
        <div className="field">
          <span>{t('playlist')}</span>
          {playlistLoading ? (
            <div className="muted">{t('loadingPlaylist')}</div>
          ) : playlist ? (
            <div className="list-box">
              <div className="list-head">
                <b className="ellipsis">{playlist.title}</b>
                <span className="muted list-count">
                  {localDigits(`${entriesTicked.length}/${playlist.entries.length}`, t)} {t('selected')}
                </span>
                <span className="spacer" />
                <button className="btn link" onClick={() => setEntriesTicked(playlist.entries.map((_, i) => i))}>
                  {t('selectAll')}
                </button>
                <button className="btn link" onClick={() => setEntriesTicked([])}>
                  {t('selectNone')}
                </button>
              </div>
              <div className="list-rows">
                {playlist.entries.map((entry, i) => (
                  <label key={i} className="list-row">
                    <input type="checkbox" checked={entriesTicked.includes(i)} onChange={(e) => setEntriesTicked((list) => toggle(list, i, e.target.checked))} />
                    <span className="ellipsis list-name" title={entry.url}>
                      {i + 1}. {entry.title}
                    </span>
                    <span className="list-size">{entry.duration == null ? '' : formatDuration(entry.duration, t)}</span>
                  </label>
                ))}
              </div>
            </div>
          ) : (
            <div className="row wrap">
              <button className="btn" onClick={() => void loadPlaylist()}>
                {t('loadPlaylist')}
              </button>
              {playlistError !== null && <span className="error">{playlistError}</span>}
            </div>
          )}
        </div>
      )}

      <button className="btn link" aria-expanded={advancedOpen} onClick={() => setAdvancedOpen((open) => !open)}>
        {advancedOpen ? '▾' : '▸'} {t('advanced')}
      </button>
      {advancedOpen && (
        <div className="cols">
          <label className="field">
            <span>{t('referer')}</span>
            <input spellCheck={false} value={referer} placeholder="https://www.example.com/page" onChange={(e) => setReferer(e.target.value)} />
          </label>
          <label className="field">
            <span>{t('cookie')}</span>
            <input spellCheck={false} value={cookie} onChange={(e) => setCookie(e.target.value)} />
          </label>
        </div>
      )}

      <div className="buttons">
        <button className="btn ghost" onClick={onClose}>
          {t('cancel')}
        </button>
        <button className="btn" disabled={busy} onClick={() => void submit(false)}>
          {t('later')}
        </button>
        <button className="btn primary" disabled={busy || !valid || (phone && torrentLink)} onClick={() => void submit(true)}>
          {t('startNow')}
        </button>
      </div>
    </Modal>
  );
});
