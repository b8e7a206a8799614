// Icons drawn inline, so they look the same on a desktop without an emoji or symbol font.
const common = { width: 14, height: 14, viewBox: "0 0 16 16", fill: "none", stroke: "currentColor", "stroke-width": 1.5, "aria-hidden": true as const, class: "icon" };

export const LockIcon = () => (
  <svg {...common}>
    <rect x="3" y="7" width="10" height="7" rx="1.5" />
    <path d="M5.5 7V5a2.5 2.5 0 0 1 5 0v2" />
  </svg>
);

export const RefreshIcon = () => (
  <svg {...common}>
    <path d="M13 8a5 5 0 1 1-1.5-3.55" />
    <path d="M13 2.5v3h-3" />
  </svg>
);

export const ChevronIcon = ({ open }: { open: boolean }) => (
  <svg {...common} class={open ? "icon chevron open" : "icon chevron"}>
    <path d="M6 4l4 4-4 4" />
  </svg>
);

export const FileIcon = () => (
  <svg {...common}>
    <path d="M4 1.75h5l3 3v9.5H4z" />
    <path d="M9 1.75v3h3" />
  </svg>
);

export const FolderIcon = () => (
  <svg {...common}>
    <path d="M1.75 4.25a1 1 0 0 1 1-1h3.5l1.5 1.5h5.5a1 1 0 0 1 1 1v6.5a1 1 0 0 1-1 1h-10.5a1 1 0 0 1-1-1z" />
  </svg>
);

export const CloseIcon = () => (
  <svg {...common}>
    <path d="M4 4l8 8M12 4l-8 8" />
  </svg>
);

export const MenuIcon = () => (
  <svg {...common} width={18} height={18}>
    <path d="M2.5 4h11M2.5 8h11M2.5 12h11" />
  </svg>
);
