// The frame of every dialog, and the check-box row the dialogs share.
import { useEffect, useId, useRef, type ReactNode } from 'react';
import { pushBack } from '../backStack';
import { isPhone } from '../platform';

/** A dialog over a full-window overlay; Escape and a press on the overlay close it. */
export function Modal({ title, wide, onClose, children }: { title: string; wide?: boolean; onClose: () => void; children: ReactNode }) {
  const headingId = useId();
  const closeRef = useRef(onClose);
  closeRef.current = onClose;

  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (e.key === 'Escape') closeRef.current();
    };
    window.addEventListener('keydown', onKey);
    const unBack = isPhone() ? pushBack(() => closeRef.current()) : () => undefined;
    return () => {
      window.removeEventListener('keydown', onKey);
      unBack();
    };
  }, []);

  return (
    <div
      className="overlay"
      onMouseDown={(e) => {
        if (e.target === e.currentTarget) closeRef.current();
      }}
    >
      <div className={wide ? 'modal wide' : 'modal'} role="dialog" aria-modal="true" aria-labelledby={headingId}>
        <h2 id={headingId}>{title}</h2>
        {children}
      </div>
    </div>
  );
}

/** A clickable row of a check box and its label, bound to one boolean. */
export function Check({ label, checked, onChange, disabled }: { label: ReactNode; checked: boolean; onChange: (value: boolean) => void; disabled?: boolean }) {
  return (
    <label className="check">
      <input type="checkbox" checked={checked} disabled={disabled} onChange={(e) => onChange(e.target.checked)} />
      <span>{label}</span>
    </label>
  );
}
