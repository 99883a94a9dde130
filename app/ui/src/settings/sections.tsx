// The parts of the Settings dialog that show other services: networks with their usage and caps,
// the helper programs, and the phone's mobile-data block. Each asks its service when first shown;
// what it changes there happens at once, not on "Save".
import { useEffect, useRef, useState } from 'react';
import { api } from '../api';
import { Check } from '../components/Modal';
import { errorText, formatSize } from '../format';
import type { Translate } from '../i18n';
import type { Notify, Progress, Settings } from '../types';
import { fieldNumber, MOBILE_DATA, networkTicked, numberOf, tickNetwork, withCap } from './rules';

/** One edit of the form: the changed keys. */
export type Patch = (change: Partial<Settings>) => void;

/**
 * A number box that keeps what is typed while the form gets the number the field can hold (an
 * empty box is its least); leaving the box shows that number.
 */
export function NumberInput({
  value,
  onChange,
  min,
  max,
  step,
  label,
  title,
  className,
  numeric,
}: {
  value: number;
  onChange: (n: number) => void;
  min?: number;
  max?: number;
  step?: number;
  label?: string;
  title?: string;
  className?: string;
  numeric?: boolean;
}) {
  const [text, setText] = useState(String(value));
  const held = (typed: string) => fieldNumber(numberOf(typed), { min, max, whole: step === undefined || Number.isInteger(step) });
  // A value changed from outside (not by this box) shows as it is.
  if (held(text) !== value && String(value) !== text) setText(String(value));
  return (
    <input
      type="number"
      className={className}
      aria-label={label}
      title={title}
      min={min ?? 0}
      max={max}
      step={step}
      inputMode={numeric ? 'numeric' : undefined}
      value={text}
      onChange={(e) => {
        setText(e.target.value);
        onChange(held(e.target.value));
      }}
      onBlur={() => {
        if (text !== String(value)) setText(String(value));
      }}
    />
  );
}

export interface NetworkInfo {
  name: string;
  kind: string;
  ipv4: string | null;
  usable: boolean;
  used_bytes: number;
}

function asList<T>(value: unknown): T[] | null {
  return Array.isArray(value) ? (value as T[]) : null;
}

export function NetworksSection({ form, patch, t, notify }: { form: Settings; patch: Patch; t: Translate; notify: Notify }) {
  const [networks, setNetworks] = useState<NetworkInfo[] | null>(null);

  const refresh = () => {
    api.listNetworks().then(
      (value) => setNetworks(asList<NetworkInfo>(value)),
      (e) => notify(errorText(e)),
    );
  };
  // Asked once when the section first shows (a strict-mode second run would toast a failure twice).
  const asked = useRef(false);
  useEffect(() => {
    if (asked.current) return;
    asked.current = true;
    refresh();
  }, []);

  const reset = (name: string) => {
    api.resetNetworkUsage(name).then(
      (value) => setNetworks(asList<NetworkInfo>(value)),
      () => undefined,
    );
  };

  const listed = (networks ?? []).map((n) => n.name);
  return (
    <>
      <div className="section-head">{t('networkSection')}</div>
      <Check label={t('multiNetwork')} checked={form.multi_network} onChange={(v) => patch({ multi_network: v })} />
      {form.multi_network && <p className="muted small net-hint">{t('multiNetworkHint')}</p>}
      {networks === null ? (
        <div className="muted">…</div>
      ) : (
        networks.map((n) => {
          const cap = form.data_caps[n.name] ?? 0;
          return (
            <div key={n.name} className={n.usable ? 'net-row' : 'net-row unusable'}>
              {form.multi_network && (
                <input
                  type="checkbox"
                  aria-label={n.name}
                  checked={networkTicked(form.networks, n.name)}
                  disabled={!n.usable}
                  onChange={(e) => patch({ networks: tickNetwork(listed, form.networks, n.name, e.target.checked) })}
                />
              )}
              <div className="net-text">
                <div className="ellipsis">
                  <b>{n.name}</b>
                  <span className="muted">
                    {' · '}
                    {t(`kind_${n.kind}`)}
                    {n.ipv4 ? ` · ${n.ipv4}` : ''}
                    {n.usable ? '' : ` · ${t('notConnected')}`}
                  </span>
                </div>
                <div className="small net-usage">
                  {formatSize(n.used_bytes, t)} {t('usedThisMonth')}
                  {cap > 0 ? ` / ${cap} MB` : ''}
                  {n.used_bytes > 0 && (
                    <>
                      {' '}
                      <button className="btn link" onClick={() => reset(n.name)}>
                        {t('resetUsage')}
                      </button>
                    </>
                  )}
                </div>
              </div>
              <NumberInput
                className="net-cap"
                label={`${n.name}: ${t('monthlyLimit')}`}
                title={t('monthlyLimit')}
                min={0}
                value={cap}
                onChange={(v) => patch({ data_caps: withCap(form.data_caps, n.name, v) })}
              />
              <span className="muted">MB</span>
            </div>
          );
        })
      )}
      <div className="row net-foot">
        <span className="muted">{t('monthlyLimit')}</span>
        <span className="spacer" />
        <button className="btn ghost" onClick={refresh}>
          {t('refresh')}
        </button>
      </div>
    </>
  );
}

export interface ToolStatus {
  name: string;
  path: string | null;
  source: string;
  version: string | null;
}

export function ToolsSection({ t, notify }: { t: Translate; notify: Notify }) {
  const [tools, setTools] = useState<ToolStatus[] | null>(null);
  const [installing, setInstalling] = useState<string | null>(null);
  const [progress, setProgress] = useState<Progress | null>(null);

  useEffect(() => {
    let open = true;
    api.toolsStatus().then(
      (value) => {
        if (open) setTools(asList<ToolStatus>(value));
      },
      () => undefined,
    );
    const off = api.onToolsProgress((p) => {
      if (p && typeof p === 'object') setProgress({ done: Number(p.done) || 0, total: p.total ?? null });
    });
    return () => {
      open = false;
      off();
    };
  }, []);

  const install = (name: string) => {
    setInstalling(name);
    setProgress(null);
    api.toolsInstall(name).then(
      (value) => {
        const list = asList<ToolStatus>(value);
        if (list) setTools(list);
        setInstalling(null);
      },
      (e) => {
        notify(errorText(e));
        setInstalling(null);
      },
    );
  };

  return (
    <>
      <div className="section-head">{t('toolsSection')}</div>
      {tools === null ? (
        <div className="muted">…</div>
      ) : (
        tools.map((tool) => (
          <div key={tool.name} className="tool-row">
            <b className="tool-name">{tool.name}</b>
            <span className="muted ellipsis tool-info" title={tool.path ?? undefined}>
              {tool.version ?? ''} · {t(`src_${tool.source}`)}
            </span>
            {installing === tool.name ? (
              <span className="small muted tool-progress">
                {progress === null ? '…' : `${formatSize(progress.done, t)}${progress.total !== null ? ` / ${formatSize(progress.total, t)}` : ''}`}
              </span>
            ) : (
              <button className="btn" disabled={installing !== null} onClick={() => install(tool.name)}>
                {t(tool.source === 'missing' ? 'install' : 'update')}
              </button>
            )}
          </div>
        ))
      )}
    </>
  );
}

export function PhoneDataSection({ form, patch, t }: { form: Settings; patch: Patch; t: Translate }) {
  const [used, setUsed] = useState<number | null>(null);

  useEffect(() => {
    let open = true;
    api.mobileDataUsed().then(
      (value) => {
        if (open && typeof value === 'number') setUsed(value);
      },
      () => undefined,
    );
    return () => {
      open = false;
    };
  }, []);

  const cap = form.data_caps[MOBILE_DATA] ?? 0;
  const reset = () => {
    api.resetNetworkUsage(MOBILE_DATA).then(
      () => setUsed(0),
      () => undefined,
    );
  };
  return (
    <>
      <div className="section-head">{t('phoneDataSection')}</div>
      <Check label={t('wifiOnly')} checked={form.wifi_only} onChange={(v) => patch({ wifi_only: v })} />
      <label className="field">
        <span>{t('mobileDataLimit')}</span>
        <NumberInput numeric min={0} value={cap} onChange={(v) => patch({ data_caps: withCap(form.data_caps, MOBILE_DATA, v) })} />
      </label>
      <p className="small muted">
        {t('mobileDataUsed')}: {used === null ? '—' : formatSize(used, t)}
        {cap > 0 ? ` / ${cap} MB` : ''}
        {used !== null && used !== 0 && (
          <>
            {' '}
            <button className="btn link" onClick={reset}>
              {t('resetUsage')}
            </button>
          </>
        )}
      </p>
    </>
  );
}
