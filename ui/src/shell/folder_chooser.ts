// The in-page folder chooser of the serve carrier: browses the folders
// under the user's home through the carrier's read-only listing.
import { listHomeFolders, type HomeFolderListing } from '../ipc';
import { FOLDER_PATH, ICON_ATTRS } from '../components/icons';
import { el, makeButton, openFrame } from './modal';

// The page's drawn folder icon: an emoji would need an emoji font.
function folderIcon(): SVGSVGElement {
  const ns = 'http://www.w3.org/2000/svg';
  const svg = document.createElementNS(ns, 'svg');
  const a = ICON_ATTRS;
  const attrs: Record<string, string | number | boolean> = {
    width: a.width,
    height: a.height,
    viewBox: a.viewBox,
    fill: a.fill,
    stroke: a.stroke,
    'stroke-width': a.strokeWidth,
    'aria-hidden': a['aria-hidden'],
  };
  for (const [name, value] of Object.entries(attrs)) svg.setAttribute(name, String(value));
  svg.style.cssText = 'vertical-align:-3px;margin-right:.4rem;flex:none';
  const path = document.createElementNS(ns, 'path');
  path.setAttribute('d', FOLDER_PATH);
  svg.append(path);
  return svg;
}

export interface FolderChooserOptions {
  title?: string;
  startPath?: string;
  list?: (path: string) => Promise<HomeFolderListing>;
}

// Resolves with the chosen folder's path, or null when cancelled.
export function chooseFolder(opts: FolderChooserOptions = {}): Promise<string | null> {
  const list = opts.list ?? listHomeFolders;
  return new Promise((resolve) => {
    const { overlay, box, close } = openFrame(opts.title ?? '选择文件夹', 'shell-folder-chooser');
    const where = el('div', 'margin:0 0 .5rem;font-family:monospace;word-break:break-all');
    where.dataset.testid = 'folder-path';
    const error = el('p', 'margin:0 0 .5rem;color:#c0392b');
    error.setAttribute('role', 'alert');
    error.hidden = true;
    const items = el('ul', 'list-style:none;margin:0 0 1rem;padding:0;max-height:50vh;overflow:auto');
    items.setAttribute('role', 'listbox');
    items.setAttribute('aria-label', '文件夹');
    const row = el('div', 'display:flex;justify-content:flex-end;gap:.5rem');
    const up = makeButton('上一级', false);
    const choose = makeButton('选择此文件夹', true);
    const cancel = makeButton('取消', false);
    row.append(up, cancel, choose);
    box.append(where, error, items, row);

    let current: HomeFolderListing | null = null;
    const finish = (answer: string | null) => {
      close();
      resolve(answer);
    };
    // A listing shown after a move (a row, "上一级") takes the focus to its
    // first row: the row that had it is gone, or the way up may be closed.
    const show = async (path: string, focusList = false) => {
      try {
        const listing = await list(path);
        current = listing;
        error.hidden = true;
        where.textContent = listing.path;
        up.disabled = listing.parent === null;
        items.replaceChildren(
          ...listing.folders.map((f) => {
            const li = el('li', 'padding:.25rem .5rem;cursor:pointer;border-radius:.25rem', f.name);
            li.prepend(folderIcon());
            li.setAttribute('role', 'option');
            li.tabIndex = 0;
            li.addEventListener('click', () => void show(f.path, true));
            li.addEventListener('keydown', (e) => {
              if (e.key === 'Enter') void show(f.path, true);
            });
            return li;
          }),
        );
        if (listing.folders.length === 0) {
          const none = el('li', 'padding:.25rem .5rem;opacity:.6', '（没有子文件夹）');
          none.setAttribute('role', 'option');
          none.setAttribute('aria-disabled', 'true');
          items.append(none);
        }
        if (focusList) (items.querySelector<HTMLElement>('li[tabindex]') ?? choose).focus();
      } catch (e) {
        error.textContent = String(e);
        error.hidden = false;
      }
    };
    up.addEventListener('click', () => {
      if (current?.parent) void show(current.parent, true);
    });
    choose.addEventListener('click', () => {
      if (current) finish(current.path);
    });
    cancel.addEventListener('click', () => finish(null));
    overlay.addEventListener('keydown', (e) => {
      if (e.key === 'Escape') {
        e.stopPropagation();
        finish(null);
      }
    });
    void show(opts.startPath ?? '');
    cancel.focus();
  });
}
