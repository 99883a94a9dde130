// Edits a copy of the settings and sends the whole copy on "Save"; beside the form sit the actions
// that take effect at once (browser guide, file association, network usage, helper programs,
// updates), which "Cancel" does not undo.
import { useEffect, useState, type ReactNode } from 'react';
import { api } from '../api';
import { Check, Modal } from '../components/Modal';
import { errorText } from '../format';
import type { Translate } from '../i18n';
import type { Notify, Settings } from '../types';
import { UpdateSection } from '../update/UpdateSection';
import { formOf, tickDay } from './rules';
import { NetworksSection, NumberInput, PhoneDataSection, ToolsSection, type Patch } from './sections';
import './settings.css';

interface BrowserState {
  registered: boolean;
  error: string | null;
  extension_id: string;
  extension_seen: number | null;
}

const DAYS = [0, 1, 2, 3, 4, 5, 6];

export interface SettingsDialogProps {
  settings: Settings;
  t: Translate;
  notify: Notify;
  phone: boolean;
  onClose: () => void;
  /** Receives the settings as the program stored them. */
  onSaved: (settings: Settings) => void;
  /** Closes this dialog unsaved and opens the browser guide. */
  onBrowserGuide: () => void;
}

function BrowserRow({ t, onBrowserGuide }: { t: Translate; onBrowserGuide: () => void }) {
  const [status, setStatus] = useState<BrowserState | null>(null);
  useEffect(() => {
    let open = true;
    api.browserStatus().then(
      (value) => {
        if (open && value && typeof value === 'object') setStatus(value as BrowserState);
      },
      () => undefined,
    );
    return () => {
      open = false;
    };
  }, []);
  if (!status) return null;
  return (
    <>
      <div className="row wrap browser-row">
        <button className="btn" onClick={onBrowserGuide}>
          {'🧩 '}
          {t('bgButton')}
        </button>
        {status.extension_seen ? <span className="success">{t('bgConnected')}</span> : <span className="muted">{t('bgNotYet')}</span>}
      </div>
      <p className="small muted selectable">
        {t('browserSection')}: {status.registered ? t('hostOk') : `${t('hostMissing')} (${status.error ?? ''})`}
        <br />
        {t('extensionId')}: <code>{status.extension_id}</code>
      </p>
    </>
  );
}

function AssociationRow({ t, notify }: { t: Translate; notify: Notify }) {
  const [magnet, setMagnet] = useState(false);
  const take = (value: unknown) => {
    if (value && typeof value === 'object') setMagnet((value as { magnet?: unknown }).magnet === true);
  };
  useEffect(() => {
    let open = true;
    api.torrentHandlerStatus().then(
      (value) => {
        if (open) take(value);
      },
      () => undefined,
    );
    return () => {
      open = false;
    };
  }, []);
  const set = (enable: boolean) => {
    api.setTorrentHandler(enable).then(take, (e) => notify(errorText(e)));
  };
  return (
    <div className="row wrap assoc-row">
      <span>
        {t('torrentHandler')}: {magnet ? <b className="success">{t('handlerOn')}</b> : <b className="muted">{t('handlerOff')}</b>}
      </span>
      <button className="btn" onClick={() => set(!magnet)}>
        {t(magnet ? 'unsetDefault' : 'setDefault')}
      </button>
      <button className="btn ghost" onClick={() => api.openDefaultApps().catch((e) => notify(errorText(e)))}>
        {t('defaultApps')}
      </button>
    </div>
  );
}

function Field({ label, children }: { label: string; children: ReactNode }) {
  return (
    <label className="field">
      <span>{label}</span>
      {children}
    </label>
  );
}

export function SettingsDialog({ settings, t, notify, phone, onClose, onSaved, onBrowserGuide }: SettingsDialogProps) {
  const [form, setForm] = useState<Settings>(() => formOf(settings));
  const patch: Patch = (change) => setForm((f) => ({ ...f, ...change }));
  const schedule = form.schedule;
  const patchSchedule = (change: Partial<Settings['schedule']>) => setForm((f) => ({ ...f, schedule: { ...f.schedule, ...change } }));

  const browse = async () => {
    try {
      const chosen = await api.pick({ kind: 'folder', title: null, start: form.download_dir || null, filters: [] });
      if (chosen) patch({ download_dir: chosen });
    } catch (e) {
      notify(errorText(e));
    }
  };

  const save = () => {
    api.saveSettings(form).then(
      (stored) => {
        onSaved(stored);
        onClose();
      },
      (e) => notify(errorText(e)),
    );
  };

  return (
    <Modal title={t('settings')} wide onClose={onClose}>
      <div className="settings-form">
        {phone ? (
          <p className="muted">{t('phoneFolder')}</p>
        ) : (
          <Field label={t('downloadFolder')}>
            <div className="row">
              <input value={form.download_dir} onChange={(e) => patch({ download_dir: e.target.value })} />
              <button className="btn" onClick={(e) => (e.preventDefault(), void browse())}>
                {t('browse')}
              </button>
            </div>
          </Field>
        )}
        <Check label={t('categoryFolders')} checked={form.category_folders} onChange={(v) => patch({ category_folders: v })} />
        <div className="cols">
          <Field label={t('maxConcurrent')}>
            <NumberInput min={1} max={20} value={form.max_concurrent} onChange={(v) => patch({ max_concurrent: v })} />
          </Field>
          <Field label={t('defaultConnections')}>
            <NumberInput min={1} max={64} value={form.connections} onChange={(v) => patch({ connections: v })} />
          </Field>
        </div>
        <Field label={t('speedLimit')}>
          <NumberInput min={0} value={form.speed_limit_kbps} onChange={(v) => patch({ speed_limit_kbps: v })} />
        </Field>
        <Check label={t('convertMp4')} checked={form.convert_to_mp4} onChange={(v) => patch({ convert_to_mp4: v })} />
        <Check label={t('keepTs')} checked={form.keep_ts} onChange={(v) => patch({ keep_ts: v })} />
        {!phone && (
          <>
            <Check label={t('tray')} checked={form.minimize_to_tray} onChange={(v) => patch({ minimize_to_tray: v })} />
            <Check label={t('browserConfirm')} checked={form.browser_confirm} onChange={(v) => patch({ browser_confirm: v })} />
            <BrowserRow t={t} onBrowserGuide={onBrowserGuide} />
            <div className="section-head">{t('torrentSection')}</div>
            <Check label={t('torrentDht')} checked={form.torrent_dht} onChange={(v) => patch({ torrent_dht: v })} />
            <Check label={t('torrentListen')} checked={form.torrent_listen} onChange={(v) => patch({ torrent_listen: v })} />
            <div className="cols">
              <Field label={t('seedRatio')}>
                <NumberInput min={0} max={10} step={0.5} value={form.torrent_seed_ratio} onChange={(v) => patch({ torrent_seed_ratio: v })} />
              </Field>
              <Field label={t('uploadLimit')}>
                <NumberInput min={0} value={form.torrent_upload_kbps} onChange={(v) => patch({ torrent_upload_kbps: v })} />
              </Field>
            </div>
            <AssociationRow t={t} notify={notify} />
            <p className="small muted">{t('restartNote')}</p>
            <NetworksSection form={form} patch={patch} t={t} notify={notify} />
          </>
        )}
        <div className="section-head">{t('scheduleSection')}</div>
        <Check label={t('scheduleOn')} checked={schedule.enabled} onChange={(v) => patchSchedule({ enabled: v })} />
        {schedule.enabled && (
          <>
            <div className="cols">
              <Field label={t('startAt')}>
                <input type="time" value={schedule.start} onChange={(e) => patchSchedule({ start: e.target.value })} />
              </Field>
              <Field label={t('stopAt')}>
                <input type="time" value={schedule.stop} onChange={(e) => patchSchedule({ stop: e.target.value })} />
              </Field>
            </div>
            <div className="field">
              <span>{t('days')}</span>
              <div className="days">
                {DAYS.map((d) => (
                  <Check key={d} label={t(`day${d}`)} checked={schedule.days.includes(d)} onChange={(v) => patchSchedule({ days: tickDay(schedule.days, d, v) })} />
                ))}
              </div>
            </div>
          </>
        )}
        {phone && <PhoneDataSection form={form} patch={patch} t={t} />}
        <UpdateSection t={t} notify={notify} phone={phone} />
        {!phone && <ToolsSection t={t} notify={notify} />}
        <Check label={t('autoUpdateTools')} checked={form.auto_update_tools} onChange={(v) => patch({ auto_update_tools: v })} />
        <Check label={t('thumbEmbedDefault')} checked={form.thumb_embed} onChange={(v) => patch({ thumb_embed: v })} />
        <Check label={t('thumbFileDefault')} checked={form.thumb_file} onChange={(v) => patch({ thumb_file: v })} />
        <Field label={t('defaultSubs')}>
          <input className="subs-langs" value={form.subtitle_langs} placeholder="bn,en" onChange={(e) => patch({ subtitle_langs: e.target.value })} />
        </Field>
        <div className="section-head">
          {t('language')} / {t('theme')}
        </div>
        <div className="cols">
          <Field label={t('language')}>
            <select value={form.language ?? 'bn'} onChange={(e) => patch({ language: e.target.value })}>
              <option value="bn">বাংলা</option>
              <option value="en">English</option>
            </select>
          </Field>
          <Field label={t('theme')}>
            <select value={form.theme ?? 'system'} onChange={(e) => patch({ theme: e.target.value })}>
              <option value="system">{t('themeSystem')}</option>
              <option value="light">{t('themeLight')}</option>
              <option value="dark">{t('themeDark')}</option>
            </select>
          </Field>
        </div>
      </div>
      <div className="buttons">
        <button className="btn ghost" onClick={onClose}>
          {t('cancel')}
        </button>
        <button className="btn primary" onClick={save}>
          {t('save')}
        </button>
      </div>
    </Modal>
  );
}
