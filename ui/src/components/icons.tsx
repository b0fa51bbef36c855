// Drawn icons: the page cannot count on an emoji font being installed.
const base = { width: 16, height: 16, viewBox: '0 0 16 16', fill: 'none', stroke: 'currentColor', strokeWidth: 1.4, 'aria-hidden': true } as const;

export function KeyIcon() {
  return (
    <svg {...base}>
      <circle cx="5" cy="8" r="3" />
      <path d="M8 8h6M12 8v2.5M14 8v2" />
    </svg>
  );
}

// Also drawn outside React, by the in-page folder chooser.
export const FOLDER_PATH = 'M1.5 3h4l1.5 1.5h7.5v8h-13z';
export const ICON_ATTRS = base;

export function FolderIcon({ open = false }: { open?: boolean }) {
  return (
    <svg {...base}>
      {open ? <path d="M1.5 4.5v8h11l2-5.5h-11l-2 5.5M1.5 4.5V3h4l1.5 1.5h5.5V7" /> : <path d={FOLDER_PATH} />}
    </svg>
  );
}

// Three dots: as a text "···" they take a CJK font's full-width dots,
// three times the room, where the system font has no narrow ones.
export function MoreIcon() {
  return (
    <svg {...base} fill="currentColor" stroke="none">
      <circle cx="3" cy="8" r="1.3" />
      <circle cx="8" cy="8" r="1.3" />
      <circle cx="13" cy="8" r="1.3" />
    </svg>
  );
}

export function ImageIcon() {
  return (
    <svg {...base}>
      <rect x="1.5" y="2.5" width="13" height="11" rx="1.5" />
      <circle cx="5.5" cy="6.5" r="1.3" />
      <path d="M2 12l4-4 3 3 2-2 3.5 3.5" />
    </svg>
  );
}

export function FileIcon() {
  return (
    <svg {...base}>
      <path d="M3.5 1.5h6l3 3v10h-9z M9.5 1.5v3h3" />
    </svg>
  );
}

// The program's mark, filled with the theme's logo colour.
export function LogoIcon() {
  return (
    <svg width={18} height={18} viewBox="0 0 18 18" aria-hidden={true}>
      <path d="M9 1.5 16.5 9 9 16.5 1.5 9z" />
      <path d="M9 5.5 12.5 9 9 12.5 5.5 9z" fill="var(--bg-panel)" />
    </svg>
  );
}
