// The strip above the download list (under the header on the phone) while a newer version waits.
import { formatSize } from '../format';
import { fill, type Translate } from '../i18n';
import type { Notify, UpdateInfo } from '../types';
import { useUpdateInstall } from './useUpdateInstall';
import '../dialogs/dialogs.css';

export interface UpdateBarProps {
  notice: UpdateInfo;
  t: Translate;
  notify: Notify;
  phone: boolean;
  onLater: () => void;
}

export function UpdateBar({ notice, t, notify, phone, onLater }: UpdateBarProps) {
  const { progress, start } = useUpdateInstall(t, notify, phone);
  const size = typeof notice.size === 'number' && notice.size > 0 ? ` (${formatSize(notice.size, t)})` : '';
  return (
    <div className="strip update-bar">
      <div className="strip-text">
        <b>{fill(t('updateAvail'), 'v', notice.version)}</b>
        <span className="small muted">{progress !== '' ? progress : `${t(phone ? 'updateHint' : 'updHintPc')}${size}`}</span>
      </div>
      {progress === '' && (
        <button className="btn ghost" onClick={onLater}>
          {t('updateLater')}
        </button>
      )}
      <button className="btn primary" disabled={progress !== ''} onClick={start}>
        {t(phone ? 'updateGet' : 'updNow')}
      </button>
    </div>
  );
}
