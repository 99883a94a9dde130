// The page's line icons on a 24 × 24 grid, drawn in the current text colour.
import type { ReactElement } from 'react';

const SHAPES: Record<string, ReactElement> = {
  add: <path d="M12 5v14M5 12h14" />,
  play: <path d="M8 5.5v13l10.5-6.5z" />,
  pause: <path d="M8 5v14M16 5v14" />,
  pauseAll: <path d="M7 6v12M12 6v12M17 8v8M21 8v8" />,
  playAll: <path d="M3.5 6v12l7.5-6zM13 6v12l7.5-6z" />,
  trash: <path d="M4 7h16M9.5 7V4.5h5V7M6.5 7l1 13h9l1-13M10 11v6M14 11v6" />,
  gear: (
    <>
      <circle cx="12" cy="12" r="3" />
      <path d="M12 2.5v3M12 18.5v3M2.5 12h3M18.5 12h3M5.3 5.3l2.1 2.1M16.6 16.6l2.1 2.1M5.3 18.7l2.1-2.1M16.6 7.4l2.1-2.1" />
      <circle cx="12" cy="12" r="6.5" />
    </>
  ),
  folder: <path d="M3 6.5A1.5 1.5 0 0 1 4.5 5H9l2 2.5h8.5A1.5 1.5 0 0 1 21 9v9.5a1.5 1.5 0 0 1-1.5 1.5h-15A1.5 1.5 0 0 1 3 18.5z" />,
  file: <path d="M6 3h8l5 5v13H6zM14 3v5h5" />,
  all: <path d="M4 6h16M4 12h16M4 18h16" />,
  video: <path d="M3 7h12v10H3zM15 10.5l6-3.5v10l-6-3.5" />,
  music: (
    <>
      <path d="M9 18V5l11-2v13" />
      <circle cx="6.5" cy="18" r="2.5" />
      <circle cx="17.5" cy="16" r="2.5" />
    </>
  ),
  compressed: <path d="M5 3h14v18H5zM12 3v2M12 7v2M12 11v2M10.5 15h3v3h-3z" />,
  documents: <path d="M6 3h8l5 5v13H6zM14 3v5h5M9 12h7M9 15.5h7M9 19h4" />,
  programs: <path d="M3 4h18v12H3zM8 20h8M12 16v4" />,
  images: (
    <>
      <path d="M3 5h18v14H3z" />
      <circle cx="8.5" cy="9.5" r="1.5" />
      <path d="M3 17l5-5 4 4 3-3 6 6" />
    </>
  ),
  other: <path d="M5.5 12h.01M12 12h.01M18.5 12h.01" strokeWidth="3" />,
  unfinished: (
    <>
      <circle cx="12" cy="12" r="9" />
      <path d="M12 7v5l3.5 2" />
    </>
  ),
  finished: <path d="M4.5 12.5l5 5L20 7" />,
  torrent: <path d="M6 4v8a6 6 0 0 0 12 0V4M6 4h3.5v8a2.5 2.5 0 0 0 5 0V4H18M6 8h3.5M14.5 8H18" />,
  share: (
    <>
      <circle cx="18" cy="5.5" r="2.5" />
      <circle cx="6" cy="12" r="2.5" />
      <circle cx="18" cy="18.5" r="2.5" />
      <path d="M8.2 10.8l7.6-4M8.2 13.2l7.6 4" />
    </>
  ),
  link: <path d="M10 14a4 4 0 0 0 5.7 0l3-3a4 4 0 0 0-5.7-5.7l-1.2 1.2M14 10a4 4 0 0 0-5.7 0l-3 3a4 4 0 0 0 5.7 5.7l1.2-1.2" />,
};

export const ICON_NAMES = Object.keys(SHAPES);

/** One named icon; an unknown name draws `other`. */
export function Icon({ name, size = 18 }: { name: string; size?: number }) {
  const shape = Object.prototype.hasOwnProperty.call(SHAPES, name) ? SHAPES[name] : SHAPES.other;
  return (
    <svg
      className="icon"
      width={size}
      height={size}
      viewBox="0 0 24 24"
      fill="none"
      stroke="currentColor"
      strokeWidth={1.8}
      strokeLinecap="round"
      strokeLinejoin="round"
      aria-hidden="true"
      data-icon={Object.prototype.hasOwnProperty.call(SHAPES, name) ? name : 'other'}
    >
      {shape}
    </svg>
  );
}
