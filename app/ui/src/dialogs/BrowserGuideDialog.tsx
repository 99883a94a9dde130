// Walks the user through adding the companion browser extension, watching for it to connect.
import { useEffect, useState } from 'react';
import { api } from '../api';
import type { Notify } from '../types';
import { errorText } from '../format';
import { fill, type Translate } from '../i18n';
import { Modal } from '../components/Modal';
import './dialogs.css';

export interface BrowserInfo {
  id: string;
  name: string;
  installed: boolean;
  page: string;
}

export interface BrowserStatus {
  registered: boolean;
  error: string | null;
  extension_seen: number | null;
  chromium_dir: string | null;
  browsers: BrowserInfo[];
}

/** How often the open guide asks whether the extension has been seen. */
export const GUIDE_POLL_MS = 3000;

const EXTENSION_PAGES = ['chrome', 'edge', 'brave', 'opera'].map((scheme) => `${scheme}://extensions`).join(' · ');

export interface BrowserGuideDialogProps {
  t: Translate;
  notify: Notify;
  onClose: () => void;
}

export function BrowserGuideDialog({ t, notify, onClose }: BrowserGuideDialogProps) {
  const [status, setStatus] = useState<BrowserStatus | null>(null);

  useEffect(() => {
    let open = true;
    const ask = () => {
      api.browserStatus().then(
        (value) => {
          if (open && value && typeof value === 'object') setStatus(value as BrowserStatus);
        },
        () => undefined,
      );
    };
    ask();
    const timer = setInterval(ask, GUIDE_POLL_MS);
    return () => {
      open = false;
      clearInterval(timer);
    };
  }, []);

  const report = (p: Promise<unknown>) => {
    p.catch((e) => notify(errorText(e)));
  };

  const copyPath = () => {
    const path = status?.chromium_dir;
    if (!path) return;
    Promise.resolve()
      .then(() => navigator.clipboard.writeText(path))
      .then(
        () => notify(t('bgCopied')),
        (e) => notify(errorText(e)),
      );
  };

  const browserButton = (b: BrowserInfo) => (
    <button key={b.id} className="btn" disabled={!b.installed} title={b.page} onClick={() => report(api.openBrowserExtensions(b.id))}>
      {b.name}
      {b.installed ? '' : ` (${t('bgNotInstalled')})`}
    </button>
  );

  const browsers = Array.isArray(status?.browsers) ? status.browsers : [];
  const firefox = browsers.find((b) => b.id === 'firefox');
  const seen = status?.extension_seen;

  return (
    <Modal title={t('bgTitle')} wide onClose={onClose}>
      <p className="muted">{t('bgIntro')}</p>
      {status && (
        <div className={seen ? 'guide-status connected' : 'guide-status'}>
          <b>{seen ? t('bgConnected') : t('bgNotYet')}</b>
          {seen ? <span className="small muted">{fill(t('bgLastSeen'), 'd', new Date(seen * 1000).toLocaleString())}</span> : null}
          {!status.registered && (
            <span className="small">
              {t('hostMissing')}: {status.error ?? ''}
            </span>
          )}
        </div>
      )}

      <h3 className="guide-head">{t('bgChromium')}</h3>
      <ol className="guide-steps">
        <li>
          {t('bgS1')}
          <div className="guide-buttons">
            <button className="btn primary" onClick={() => report(api.openExtensionFolder('chromium'))}>
              {t('bgFolder')}
            </button>
            <button className="btn ghost" onClick={copyPath}>
              {t('bgCopyPath')}
            </button>
          </div>
          {status?.chromium_dir && <code className="guide-path small">{status.chromium_dir}</code>}
        </li>
        <li>
          {t('bgS2')}
          <div className="guide-buttons">{browsers.filter((b) => b.id !== 'firefox').map(browserButton)}</div>
          <div className="small muted">{EXTENSION_PAGES}</div>
        </li>
        <li>{t('bgS3')}</li>
        <li>{t('bgS4')}</li>
        <li>{t('bgS5')}</li>
      </ol>

      <h3 className="guide-head">Firefox</h3>
      <p className="small">{t('bgFirefoxNote')}</p>
      <div className="guide-buttons">
        <button className="btn" onClick={() => report(api.openExtensionFolder('firefox'))}>
          {t('bgFolder')} (Firefox)
        </button>
        {firefox && browserButton({ ...firefox, name: 'Firefox' })}
      </div>

      <div className="buttons">
        <button className="btn primary" onClick={onClose}>
          {t('bgDone')}
        </button>
      </div>
    </Modal>
  );
}
