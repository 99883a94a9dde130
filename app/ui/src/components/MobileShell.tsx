// The phone layout. For now a plain column of the downloads and an add button; the cards, tabs and
// action sheet grow here.
import { formatSize } from '../format';
import type { Translate } from '../i18n';
import type { DownloadRecord } from '../types';

export function MobileShell({ list, t, onAdd }: { list: DownloadRecord[]; t: Translate; onAdd: (url?: string) => void }) {
  return (
    <div className="phone">
      <header className="phone-head">
        <div className="logo">KV</div>
        <b>KOLV</b>
      </header>
      <div className="phone-list">
        {list.length === 0 && <div className="empty">{t('emptyPhone')}</div>}
        {list.map((d) => (
          <div key={d.id} className="phone-card">
            <b className="ellipsis">{d.file_name ?? d.url}</b>
            <span className="muted">
              {formatSize(d.downloaded)} · {t(d.status)}
            </span>
          </div>
        ))}
      </div>
      <button className="phone-add" aria-label={t('addUrl')} onClick={() => onAdd('')}>
        +
      </button>
    </div>
  );
}
