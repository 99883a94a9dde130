// The desktop's invitation to add the browser extension, until the extension is seen or the user
// puts it off for good.
import { useCallback, useEffect, useState } from 'react';
import { api } from '../api';
import type { Translate } from '../i18n';
import type { Notify, UpdateInfo } from '../types';
import { UpdateBar } from '../update/UpdateBar';
import { EXT_TIP_OFF_KEY, readStored, writeStored } from '../update/storage';
import './dialogs.css';

/**
 * Whether the banner is wanted, worked out at start and again whenever the guide opens or closes:
 * never once put off, else while the extension has not been seen.
 */
export function useExtensionBanner(guideOpen: boolean, enabled: boolean): { wanted: boolean; putOff: () => void } {
  const [wanted, setWanted] = useState(false);

  useEffect(() => {
    if (!enabled || readStored(EXT_TIP_OFF_KEY) === '1') return;
    let live = true;
    api.browserStatus().then(
      (value) => {
        if (!live) return;
        const seen = (value as { extension_seen?: number | null } | null)?.extension_seen;
        setWanted(!seen);
      },
      () => undefined,
    );
    return () => {
      live = false;
    };
  }, [guideOpen, enabled]);

  const putOff = useCallback(() => {
    writeStored(EXT_TIP_OFF_KEY, '1');
    setWanted(false);
  }, []);

  return { wanted, putOff };
}

export function ExtensionBanner({ t, onLater, onShow }: { t: Translate; onLater: () => void; onShow: () => void }) {
  return (
    <div className="strip ext-banner">
      <div className="strip-text">
        <b>{t('bgBanner')}</b>
      </div>
      <button className="btn ghost" onClick={onLater}>
        {t('updateLater')}
      </button>
      <button className="btn primary" onClick={onShow}>
        {t('bgShow')}
      </button>
    </div>
  );
}

export interface DesktopStripProps {
  notice: UpdateInfo | null;
  bannerWanted: boolean;
  t: Translate;
  notify: Notify;
  onUpdateLater: () => void;
  onBannerLater: () => void;
  onShowGuide: () => void;
}

/** The one strip above the desktop's download table: a pending update wins over the banner. */
export function DesktopStrip({ notice, bannerWanted, t, notify, onUpdateLater, onBannerLater, onShowGuide }: DesktopStripProps) {
  if (notice) return <UpdateBar notice={notice} t={t} notify={notify} phone={false} onLater={onUpdateLater} />;
  if (bannerWanted) return <ExtensionBanner t={t} onLater={onBannerLater} onShow={onShowGuide} />;
  return null;
}
