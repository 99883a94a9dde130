// One install of the program's update, with its progress as a text; each user of the hook keeps
// its own text.
import { useCallback, useEffect, useRef, useState } from 'react';
import { api } from '../api';
import { errorText, formatSize, wholePercent } from '../format';
import type { Translate } from '../i18n';
import type { Notify, Progress } from '../types';

/** The progress line for an "update-progress" payload: a whole percent, or the bytes so far. */
export function updateProgressText(p: Partial<Progress> | null | undefined, t: Translate): string {
  const done = typeof p?.done === 'number' ? p.done : 0;
  const total = typeof p?.total === 'number' ? p.total : 0;
  if (total > 0) return `${t('updDownloading')} ${wholePercent(done / total)}%`;
  return `${t('updDownloading')} ${formatSize(done)}`;
}

export function useUpdateInstall(t: Translate, notify: Notify, phone: boolean): { progress: string; start: () => void } {
  const [progress, setProgressState] = useState('');
  // The text decides whether an install runs; a ref sees a second click before the next render.
  const progressRef = useRef('');
  const setProgress = useCallback((text: string) => {
    progressRef.current = text;
    setProgressState(text);
  }, []);
  const tRef = useRef(t);
  tRef.current = t;

  useEffect(() => api.onUpdateProgress((p) => setProgress(updateProgressText(p, tRef.current))), [setProgress]);

  const start = useCallback(() => {
    if (progressRef.current !== '') return;
    setProgress(phone ? '' : tRef.current('updDownloading'));
    api.updateInstall().then(
      () => setProgress(phone ? '' : tRef.current('updInstalling')),
      (e) => {
        setProgress('');
        notify(errorText(e));
      },
    );
  }, [phone, notify, setProgress]);

  return { progress, start };
}
