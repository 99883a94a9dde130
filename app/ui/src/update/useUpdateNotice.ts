// The pending update notice for the page's whole life: follows `update_status` and every "update"
// event, minus the version the user put off.
import { useCallback, useEffect, useState } from 'react';
import { api } from '../api';
import type { UpdateInfo } from '../types';
import { readStored, UPDATE_SKIP_KEY, writeStored } from './storage';

function isUpdateInfo(value: unknown): value is UpdateInfo {
  return typeof value === 'object' && value !== null && typeof (value as UpdateInfo).version === 'string';
}

/** The notice to show for a value from the program: none for null or for the put-off version. */
export function noticeFor(value: unknown): UpdateInfo | null {
  if (!isUpdateInfo(value)) return null;
  return value.version === readStored(UPDATE_SKIP_KEY) ? null : value;
}

export function useUpdateNotice(): { notice: UpdateInfo | null; putOff: () => void } {
  const [notice, setNotice] = useState<UpdateInfo | null>(null);

  useEffect(() => {
    let live = true;
    api.updateStatus().then(
      (value) => {
        if (live) setNotice(noticeFor(value));
      },
      () => undefined,
    );
    const off = api.onUpdate((value) => setNotice(noticeFor(value)));
    return () => {
      live = false;
      off();
    };
  }, []);

  const putOff = useCallback(() => {
    setNotice((current) => {
      if (current) writeStored(UPDATE_SKIP_KEY, current.version);
      return null;
    });
  }, []);

  return { notice, putOff };
}
