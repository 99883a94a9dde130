// The frame of every dialog, and the check-box row the dialogs share.
import { useId, useLayoutEffect, useRef, useState, type ReactNode } from 'react';
import { pushBack } from '../backStack';
import { isPhone } from '../platform';

/** What Tab can reach inside a dialog (or the window). */
export const FOCUSABLE = 'a[href], button, input, select, textarea, [tabindex]:not([tabindex="-1"])';
/** A dialog's fields: where its keyboard focus starts. */
const FIELDS = 'input:not([type="hidden"]), select, textarea';

/**
 * Tab, with or without Shift. WebKitGTK names the key "Unidentified" while Shift is held (X sends
 * it as ISO_Left_Tab); only its code still says Tab.
 */
export function isTab(e: KeyboardEvent): boolean {
  return e.key === 'Tab' || e.code === 'Tab';
}

function reachable(box: HTMLElement, selector: string): HTMLElement[] {
  return [...box.querySelectorAll<HTMLElement>(selector)].filter((el) => !(el as HTMLInputElement).disabled && el.tabIndex >= 0);
}

/** Where the focus starts in a dialog: its first field, else its first button, else the box. */
function focusStart(box: HTMLElement): void {
  // On the phone a focused text field raises the on-screen keyboard over half the dialog.
  const target = isPhone() ? box : (reachable(box, FIELDS)[0] ?? reachable(box, FOCUSABLE)[0] ?? box);
  target.focus();
}

/**
 * The open dialogs, oldest first. Only the newest takes keys; everything outside it is inert, so
 * neither Tab nor a click reaches the page behind (or an older dialog). The toast stays clickable.
 */
const open: HTMLElement[] = [];
const madeInert = new Set<Element>();

function settleInert(): void {
  for (const el of madeInert) el.removeAttribute('inert');
  madeInert.clear();
  const top = open[open.length - 1];
  if (!top) return;
  for (let keep: Element = top; keep.parentElement && keep !== document.body; keep = keep.parentElement) {
    for (const sibling of keep.parentElement.children) {
      if (sibling === keep || sibling.hasAttribute('inert') || sibling.classList.contains('toast') || sibling.tagName === 'SCRIPT') continue;
      sibling.setAttribute('inert', '');
      madeInert.add(sibling);
    }
  }
}

/**
 * The web view keeps an element's tooltip on screen until the pointer moves, even once a dialog
 * covers the element (a dialog the page opens by itself, for a link handed over by the browser,
 * comes with no key or click that would drop it). A scroll makes the view look again at what lies
 * under the resting pointer, the overlay, which has no tooltip: a one-pixel scroll of a scroller
 * made for the purpose, gone again soon after.
 */
function dropStaleTooltip(): void {
  const scroller = document.createElement('div');
  scroller.setAttribute('aria-hidden', 'true');
  // The view looks again only when the pointer lies over the element that scrolled: it covers the
  // window, unseen, and lets every press through.
  scroller.style.cssText = 'position:fixed;inset:0;overflow:scroll;opacity:0;pointer-events:none';
  scroller.appendChild(document.createElement('div')).style.height = '200%';
  document.body.appendChild(scroller);
  scroller.scrollTop = 1;
  setTimeout(() => scroller.remove(), 300);
}

/**
 * A dialog over a full-window overlay. It holds the keyboard while open: its first field takes the
 * focus, Tab and Shift+Tab go round inside it, Escape and a press on the overlay close it, and the
 * focus goes back to where it was when the dialog closes.
 */
export function Modal({ title, wide, onClose, children }: { title: string; wide?: boolean; onClose: () => void; children: ReactNode }) {
  const headingId = useId();
  const closeRef = useRef(onClose);
  closeRef.current = onClose;
  const overlayRef = useRef<HTMLDivElement>(null);
  const boxRef = useRef<HTMLDivElement>(null);
  // Taken while rendering: by the time effects run, a field of the dialog may have taken the focus.
  const [opener] = useState(() => (document.activeElement instanceof HTMLElement ? document.activeElement : null));

  useLayoutEffect(() => {
    const overlay = overlayRef.current!;
    const box = boxRef.current!;
    open.push(overlay);
    // Drawn over every dialog opened before it, whatever their order in the page.
    overlay.style.zIndex = String(50 + open.length);
    settleInert();
    dropStaleTooltip();
    // A field the dialog focused itself (autoFocus) keeps the focus.
    if (!box.contains(document.activeElement)) focusStart(box);

    const onKey = (e: KeyboardEvent) => {
      if (open[open.length - 1] !== overlay) return;
      if (e.key === 'Escape') {
        e.preventDefault();
        closeRef.current();
      } else if (isTab(e)) {
        const stops = reachable(box, FOCUSABLE);
        if (stops.length === 0) {
          e.preventDefault();
          return;
        }
        const at = stops.indexOf(document.activeElement as HTMLElement);
        const next = e.shiftKey ? (at <= 0 ? stops.length - 1 : at - 1) : at === stops.length - 1 || at < 0 ? 0 : at + 1;
        e.preventDefault();
        // Moved by the script, the focus would draw its ring only when the web view guesses the
        // move came from the keyboard, which it does not after a pointer press: a Tab press is.
        stops[next].focus({ focusVisible: true } as FocusOptions);
      }
    };
    window.addEventListener('keydown', onKey);
    const unBack = isPhone() ? pushBack(() => closeRef.current()) : () => undefined;
    return () => {
      window.removeEventListener('keydown', onKey);
      unBack();
      open.splice(open.indexOf(overlay), 1);
      settleInert();
      // Back to the opener when it can still take it; into the dialog now on top when there is one.
      const top = open[open.length - 1]?.querySelector<HTMLElement>('[role="dialog"]');
      if (opener && opener.isConnected && !opener.closest('[inert]')) opener.focus();
      else if (top && !top.contains(document.activeElement)) focusStart(top);
    };
  }, []);

  return (
    <div
      className="overlay"
      ref={overlayRef}
      onMouseDown={(e) => {
        if (e.target === e.currentTarget) closeRef.current();
      }}
    >
      <div ref={boxRef} className={wide ? 'modal wide' : 'modal'} role="dialog" aria-modal="true" aria-labelledby={headingId} tabIndex={-1}>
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
