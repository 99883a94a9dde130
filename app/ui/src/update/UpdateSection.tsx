// The Updates block of the Settings dialog: this version, a check on demand and the install.
import { useEffect, useState } from 'react';
import { api } from '../api';
import { errorText } from '../format';
import { fill, type Translate } from '../i18n';
import type { Notify, UpdateInfo } from '../types';
import { useUpdateInstall } from './useUpdateInstall';
import '../dialogs/dialogs.css';

export interface UpdateSectionProps {
  t: Translate;
  notify: Notify;
  phone: boolean;
}

export function UpdateSection({ t, notify, phone }: UpdateSectionProps) {
  const [version, setVersion] = useState('');
  const [info, setInfo] = useState<UpdateInfo | null>(null);
  const [checked, setChecked] = useState(false);
  const [checking, setChecking] = useState(false);
  const { progress, start } = useUpdateInstall(t, notify, phone);

  useEffect(() => {
    let live = true;
    api.appVersion().then(
      (v) => {
        if (live) setVersion(String(v ?? ''));
      },
      () => undefined,
    );
    api.updateStatus().then(
      (value) => {
        if (live) setInfo(value ?? null);
      },
      () => undefined,
    );
    return () => {
      live = false;
    };
  }, []);

  const check = () => {
    setChecking(true);
    api.updateCheckNow().then(
      (value) => {
        setInfo(value ?? null);
        setChecked(true);
        setChecking(false);
      },
      (e) => {
        notify(`${t('updCheckFailed')} ${errorText(e)}`);
        setChecking(false);
      },
    );
  };

  return (
    <div className="update-section">
      <div className="section-head">{t('updSection')}</div>
      <p>
        {t('updCurrent')}: <b>v{version}</b>
        <br />
        {info ? (
          <b className="update-new">{fill(t('updateAvail'), 'v', info.version)}</b>
        ) : checked ? (
          <span className="update-latest">✓ {t('updLatest')}</span>
        ) : null}
      </p>
      <div className="row wrap">
        <button className="btn" disabled={checking || progress !== ''} onClick={check}>
          {checking ? t('updChecking') : t('updCheck')}
        </button>
        {info && (
          <button className="btn primary" disabled={progress !== ''} onClick={start}>
            {progress !== '' ? progress : t(phone ? 'updateGet' : 'updNow')}
          </button>
        )}
      </div>
      <p className="small muted">{t(phone ? 'updAutoPhone' : 'updAutoPc')}</p>
    </div>
  );
}
