// Turns an address into a download. This is the plain form: address, folder, file name and the
// two ways to submit; the torrent, video-site and playlist parts grow here.
import { useState } from 'react';
import { api } from '../api';
import type { Notify } from '../App';
import { errorText } from '../format';
import type { Translate } from '../i18n';
import type { AddRequest, DownloadOptions, Settings } from '../types';
import { Icon } from './Icon';
import { Modal } from './Modal';

/** A magnet link, or a web address or path of a `.torrent` file. */
export function isTorrentLink(text: string): boolean {
  const s = text.trim().toLowerCase();
  return s.startsWith('magnet:?') || /\.torrent(\?|#|$)/.test(s);
}

/** An http or https address without white space, or a torrent link. */
export function isValidAddress(text: string): boolean {
  return /^https?:\/\/\S+$/i.test(text.trim()) || isTorrentLink(text);
}

export interface AddDialogProps {
  request: AddRequest;
  settings: Settings;
  t: Translate;
  notify: Notify;
  onAdded: () => void;
  onClose: () => void;
}

export function AddDialog({ request, settings, t, notify, onAdded, onClose }: AddDialogProps) {
  const [url, setUrl] = useState(request.url);
  const [dir, setDir] = useState(settings.download_dir);
  const [fileName, setFileName] = useState(request.file_name ?? '');
  const [busy, setBusy] = useState(false);
  const valid = isValidAddress(url);

  const title = request.source === 'share' ? t('fromShare') : request.source ? t('fromBrowser') : t('addUrl');

  const submit = async (start: boolean) => {
    if (!isValidAddress(url)) {
      notify(t('invalidUrl'));
      return;
    }
    setBusy(true);
    const options: DownloadOptions = {
      connections: settings.connections,
      quality: request.quality ? request.quality : 'best',
      referer: request.referer || null,
      cookie: request.cookie || null,
      user_agent: request.user_agent ?? null,
      headers: [],
      files: null,
      subtitles: null,
      thumb_file: null,
      thumb_embed: null,
      force_site: Boolean(request.force_site) && url.trim() === request.url,
    };
    try {
      await api.add(url.trim(), dir !== settings.download_dir ? dir : null, fileName.trim() || null, options, start, request.cookies_txt ?? null);
      onAdded();
      onClose();
    } catch (e) {
      notify(errorText(e));
    } finally {
      setBusy(false);
    }
  };

  const browse = async () => {
    try {
      const chosen = await api.pick({ kind: 'folder', title: null, start: dir || null, filters: [] });
      if (chosen) setDir(chosen);
    } catch (e) {
      notify(errorText(e));
    }
  };

  return (
    <Modal title={title} wide onClose={onClose}>
      <label className="field">
        <span>{t('url')}</span>
        <input
          autoFocus
          spellCheck={false}
          value={url}
          placeholder="https://  /  magnet:?…"
          onChange={(e) => setUrl(e.target.value)}
          onKeyDown={(e) => {
            if (e.key === 'Enter') void submit(true);
          }}
        />
      </label>
      <div className="field">
        <span>{t('saveTo')}</span>
        <div className="row">
          <input value={dir} onChange={(e) => setDir(e.target.value)} />
          <button className="btn" onClick={browse}>
            <Icon name="folder" size={16} />
            {t('browse')}
          </button>
        </div>
      </div>
      <label className="field">
        <span>{t('fileName')}</span>
        <input value={fileName} onChange={(e) => setFileName(e.target.value)} />
      </label>
      <div className="buttons">
        <button className="btn ghost" onClick={onClose}>
          {t('cancel')}
        </button>
        <button className="btn" disabled={busy} onClick={() => void submit(false)}>
          {t('later')}
        </button>
        <button className="btn primary" disabled={busy || !valid} onClick={() => void submit(true)}>
          {t('startNow')}
        </button>
      </div>
    </Modal>
  );
}
