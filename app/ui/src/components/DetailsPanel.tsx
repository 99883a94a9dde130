// The panel under the table: one download's actions and facts, and for a running one its live block
// and the map of its byte ranges.
import { useEffect, useId, useRef, useState } from 'react';
import { api } from '../api';
import { errorText, etaOf, formatDuration, formatSize, formatSpeed, percentText, progressOf, wholePercent } from '../format';
import { localDigits, type Translate } from '../i18n';
import { linkForDisplay } from '../links';
import type { DownloadRecord, Notify } from '../types';
import { Icon } from './Icon';
import { useStep } from './useStep';

export const HISTORY_LENGTH = 60;
const SAMPLE_MS = 1000;

/** The last minute of a download's speed, one sample a second, oldest first; starts over for another id. */
export function useSpeedHistory(id: number, speed: number): number[] {
  const [history, setHistory] = useState<number[]>(() => Array(HISTORY_LENGTH).fill(0));
  const speedRef = useRef(speed);
  speedRef.current = speed;
  useEffect(() => {
    setHistory(Array(HISTORY_LENGTH).fill(0));
    const timer = setInterval(() => {
      setHistory((h) => [...h.slice(1), speedRef.current]);
    }, SAMPLE_MS);
    return () => clearInterval(timer);
  }, [id]);
  return history;
}

const RING_R = 34;
const RING_C = 2 * Math.PI * RING_R;

/** The places the ring's quarter arc turns through while the size is unknown, 45° apart. */
const SPIN_STEPS = 8;

/**
 * A progress ring; without a fraction a quarter arc that turns on by one step each time `moved`
 * (the bytes so far) changes, and "…".
 */
export function LiveRing({ fraction, moved, t }: { fraction: number | null; moved?: number; t?: Translate }) {
  const gradient = useId().replace(/:/g, '');
  const turn = useStep(moved, SPIN_STEPS);
  const f = fraction === null ? null : Math.min(1, Math.max(0, fraction));
  // The arc moves in whole percents, with the number in its middle: between two steps it stays
  // put, instead of gliding (and being redrawn) after every tiny change.
  const label = f === null ? '…' : percentText(f, 0, t);
  return (
    <div className="ring" role="img" aria-label={label}>
      <svg viewBox="0 0 84 84" width={84} height={84} aria-hidden="true">
        <defs>
          <linearGradient id={gradient} x1="0" y1="0" x2="1" y2="1">
            <stop offset="0" stopColor="var(--live-a)" />
            <stop offset="1" stopColor="var(--live-b)" />
          </linearGradient>
        </defs>
        <circle className="ring-track" cx="42" cy="42" r={RING_R} />
        {f !== null && (
          <circle
            className="ring-arc"
            cx="42"
            cy="42"
            r={RING_R}
            stroke={`url(#${gradient})`}
            strokeDasharray={RING_C.toFixed(1)}
            strokeDashoffset={(RING_C * (1 - wholePercent(f) / 100)).toFixed(1)}
            transform="rotate(-90 42 42)"
          />
        )}
        <text className="ring-text" x="42" y="47" textAnchor="middle">
          {label}
        </text>
      </svg>
      {f === null && (
        <svg className="ring-spinner" viewBox="0 0 84 84" width={84} height={84} aria-hidden="true" style={{ transform: `rotate(${(turn * 360) / SPIN_STEPS}deg)` }}>
          <circle className="ring-arc spin" cx="42" cy="42" r={RING_R} stroke={`url(#${gradient})`} strokeDasharray={`${(RING_C / 4).toFixed(1)} ${RING_C.toFixed(1)}`} />
        </svg>
      )}
    </div>
  );
}

/** The points of the speed graph on its 240 × 56 grid, the last one at the right edge. */
export function graphPoints(samples: number[]): [number, number][] {
  const top = Math.max(1, ...samples) * 1.2;
  const n = samples.length;
  const step = 240 / (HISTORY_LENGTH - 1);
  const shift = 240 - (n - 1) * step;
  return samples.map((s, i) => [i * step + shift, 52 - (s / top) * 46]);
}

const fmt = (v: number) => v.toFixed(1);

/** The last minute of speed as a line with a fading area under it. */
export function SpeedGraph({ samples }: { samples: number[] }) {
  const gradient = useId().replace(/:/g, '');
  const points = graphPoints(samples);
  const line = points.map(([x, y]) => `${fmt(x)},${fmt(y)}`).join(' ');
  const area = points.length > 1 ? `M${fmt(points[0][0])},56.0 ${points.map(([x, y]) => `L${fmt(x)},${fmt(y)}`).join(' ')} L240.0,56.0 Z` : '';
  return (
    <svg className="graph" viewBox="0 0 240 56" preserveAspectRatio="none" height={56}>
      <defs>
        <linearGradient id={gradient} x1="0" y1="0" x2="0" y2="1">
          <stop offset="0" stopColor="var(--live-b)" stopOpacity="0.45" />
          <stop offset="1" stopColor="var(--live-b)" stopOpacity="0" />
        </linearGradient>
      </defs>
      {[14, 28, 42].map((y) => (
        <line key={y} className="graph-guide" x1="0" x2="240" y1={y} y2={y} />
      ))}
      {points.length > 1 && (
        <>
          <path d={area} fill={`url(#${gradient})`} />
          <polyline className="graph-line" points={line} />
        </>
      )}
    </svg>
  );
}

/**
 * One block per byte range, filled as far as it has been written; the end of a range being written
 * dims and brightens again with each step of the writing.
 */
export function SegmentMap({ segments, size, title }: { segments: [number, number, number][]; size: number; title: string }) {
  const dim = useStep(segments.reduce((sum, [, , written]) => sum + written, 0), 2) === 1;
  return (
    <div className="segmap" title={title}>
      {segments.map(([start, end, written], i) => {
        const part = end > start ? Math.min(1, Math.max(0, (written - start) / (end - start))) : 1;
        return (
          <div key={i} className="seg" style={{ left: `${(start / size) * 100}%`, width: `${((end - start) / size) * 100}%` }}>
            <div className={written < end ? (dim ? 'seg-fill writing dim' : 'seg-fill writing') : 'seg-fill'} style={{ width: `${part * 100}%` }} />
          </div>
        );
      })}
    </div>
  );
}

/** The live dot: its glow ring shows on every other step of the bytes. */
export function Pulse({ moved }: { moved: number }) {
  return <span className={useStep(moved, 2) === 1 ? 'pulse beat' : 'pulse'} />;
}

function LivePanel({ d, t }: { d: DownloadRecord; t: Translate }) {
  const speed = d.speed ?? 0;
  const history = useSpeedHistory(d.id, speed);
  const peak = Math.max(speed, ...history);
  const [number, unit] = speed > 0 ? formatSize(speed, t).split(' ') : [localDigits(0, t), 'B'];
  const known = (d.size ?? 0) > 0;
  return (
    <div className="live">
      <LiveRing t={t} fraction={progressOf(d)} moved={d.downloaded} />
      <div className="live-speed">
        <div className="live-label">
          <Pulse moved={d.downloaded} />
          {d.note === 'installing_tools' ? t('installing_tools') : t('downloadingNow')}
        </div>
        <div className="live-value">
          {number}
          <span className="live-unit"> {unit}/s</span>
        </div>
        <SpeedGraph samples={history} />
      </div>
      <div className="tiles">
        <div className="tile">
          <div className="tile-label">{t('liveDone')}</div>
          <div className="tile-value">
            {formatSize(d.downloaded, t)}
            {known && <span className="tile-small"> / {formatSize(d.size, t)}</span>}
          </div>
        </div>
        <div className="tile">
          <div className="tile-label">{t('colEta')}</div>
          <div className="tile-value">{formatDuration(etaOf(d), t)}</div>
        </div>
        <div className="tile">
          <div className="tile-label">{t('connections')}</div>
          <div className="tile-value">{localDigits(d.connections || 1, t)}</div>
        </div>
        <div className="tile">
          <div className="tile-label">{t('livePeak')}</div>
          <div className="tile-value">{peak > 0 ? formatSpeed(peak, t) : '—'}</div>
        </div>
      </div>
    </div>
  );
}

/** The details of one download. */
export function DetailsPanel({ d, t, notify }: { d: DownloadRecord; t: Translate; notify: Notify }) {
  const running = d.status === 'Downloading';
  const size = d.size ?? 0;
  const showMap = running && d.segments.length > 0 && size > 0;
  const ownNetworks = d.networks.some(([label]) => label !== 'default');
  return (
    <section className="details">
      <div className="details-head">
        <b className="ellipsis details-name">{d.file_name ?? linkForDisplay(d.url)}</b>
        {d.status === 'Completed' && (
          <button className="btn" onClick={() => api.openFile(d.id).catch((e) => notify(errorText(e)))}>
            <Icon name="file" size={16} />
            {t('openFile')}
          </button>
        )}
        <button className="btn" onClick={() => api.openFolder(d.id).catch((e) => notify(errorText(e)))}>
          <Icon name="folder" size={16} />
          {t('openFolder')}
        </button>
        <button
          className="btn"
          onClick={() =>
            Promise.resolve()
              .then(() => navigator.clipboard.writeText(d.url))
              .then(
                () => notify(t('linkCopied')),
                (e) => notify(errorText(e)),
              )
          }
        >
          <Icon name="link" size={16} />
          {t('copyLink')}
        </button>
      </div>
      {running && <LivePanel d={d} t={t} />}
      {showMap && (
        <>
          <div className="muted small">
            {t('segments')} · {localDigits(d.segments.length, t)}
          </div>
          <SegmentMap segments={d.segments} size={size} title={t('segments')} />
        </>
      )}
      <div className="details-grid">
        <span className="muted">URL</span>
        <span className="selectable ellipsis">{linkForDisplay(d.url)}</span>
        <span className="muted">{t('saveTo')}</span>
        <span className="selectable ellipsis">{d.final_path ?? d.dir}</span>
        {running && (
          <>
            <span className="muted">{t('connections')}</span>
            <span>
              {localDigits(d.connections, t)}
              {d.parts_total > 0 && ` · ${localDigits(`${d.parts_done}/${d.parts_total}`, t)} ${t('parts')}`}
            </span>
          </>
        )}
        {running && ownNetworks && (
          <>
            <span className="muted">{t('networkSection')}</span>
            <span>{d.networks.map(([label, bytes]) => `${label}: ${formatSize(bytes, t)}`).join(' · ')}</span>
          </>
        )}
        {d.error && (
          <>
            <span className="muted">{t('Failed')}</span>
            <span className="error selectable">{d.error}</span>
          </>
        )}
      </div>
    </section>
  );
}
