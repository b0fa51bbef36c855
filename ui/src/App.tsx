import { useCallback, useEffect, useMemo, useRef, useSyncExternalStore } from 'react';
import { Group, Panel, Separator, useDefaultLayout, type GroupImperativeHandle } from 'react-resizable-panels';
import { ChatPanel } from './components/ChatPanel';
import { CommandPalette } from './components/CommandPalette';
import { Header } from './components/Header';
import { Inspector } from './components/Inspector';
import { KeysDrawer } from './components/KeysDrawer';
import { SettingsDrawer } from './components/SettingsDrawer';
import { Sidebar } from './components/Sidebar';
import { useUiScale } from './components/UiScaleProvider';
import { UpdateOverlay } from './components/UpdateOverlay';
import { KEY_LAYOUT, LAYOUT_GROUP_ID, LAYOUT_PANEL_IDS, LAYOUT_RESET_EVENT, LEGACY_KEYS, layoutStorage } from './lib/prefs';
import { decodeShortcut, isMacPlatform } from './lib/shortcuts';
import { safeStorage } from './lib/storage';
import { runUpdate, type UpdateMode } from './lib/update';
import { ask, check, relaunch } from './shell';
import { Workspace } from './workspace/Workspace';
import { STALE_PAGE_TEXT } from './lib/carrierError';

const DEFAULT_LAYOUT = { sidebar: 20, chat: 60, right: 20 };
const SILENT_UPDATE_DELAY_MS = 3000;

function update(mode: UpdateMode): Promise<void> {
  return runUpdate(mode, { check, ask, relaunch });
}

function Workbench({ ws }: { ws: Workspace }) {
  const storage = useMemo(() => layoutStorage(safeStorage), []);
  const { defaultLayout, onLayoutChanged } = useDefaultLayout({
    id: LAYOUT_GROUP_ID,
    panelIds: [...LAYOUT_PANEL_IDS],
    storage,
  });
  const group = useRef<GroupImperativeHandle | null>(null);
  useEffect(() => {
    const reset = () => group.current?.setLayout(DEFAULT_LAYOUT);
    window.addEventListener(LAYOUT_RESET_EVENT, reset);
    return () => window.removeEventListener(LAYOUT_RESET_EVENT, reset);
  }, []);
  return (
    <Group
      id={LAYOUT_GROUP_ID}
      orientation="horizontal"
      className="workbench"
      groupRef={group}
      defaultLayout={defaultLayout ?? DEFAULT_LAYOUT}
      onLayoutChanged={onLayoutChanged}
    >
      <Panel id="sidebar" defaultSize="20%" minSize="12%" className="panel">
        <Sidebar ws={ws} onOpenSearch={() => ws.palette.setOpen(true)} />
      </Panel>
      <Separator className="separator" disableDoubleClick aria-label="调整侧栏宽度" />
      <Panel id="chat" defaultSize="60%" minSize="35%" className="panel" role="main">
        <ChatPanel ws={ws} />
      </Panel>
      <Separator className="separator" disableDoubleClick aria-label="调整检查器宽度" />
      <Panel id="right" defaultSize="20%" minSize="12%" className="panel">
        <Inspector ws={ws} />
      </Panel>
    </Group>
  );
}

export function App() {
  const ws = useMemo(() => new Workspace(), []);
  useSyncExternalStore(ws.subscribe, ws.getVersion);
  const { zoomIn, zoomOut, resetScale } = useUiScale();
  useEffect(() => ws.start(), [ws]);
  useEffect(() => {
    const t = setTimeout(() => void update('silent'), SILENT_UPDATE_DELAY_MS);
    return () => clearTimeout(t);
  }, []);
  useEffect(() => {
    const mac = isMacPlatform(navigator.platform);
    const onKey = (e: KeyboardEvent) => {
      const action = decodeShortcut(e, mac, ws.palette.open);
      if (!action) return;
      e.preventDefault();
      if (action === 'zoomIn') zoomIn();
      else if (action === 'zoomOut') zoomOut();
      else if (action === 'zoomReset') resetScale();
      else if (action === 'palette') ws.palette.setOpen(!ws.palette.open);
      else if (action === 'newSession') {
        if (ws.projects.activeProjectId) void ws.projects.createSession();
        else ws.notices.promptAddProject();
      } else if (action === 'addProject') void ws.projects.addProjectFromDialog();
    };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, [ws, zoomIn, zoomOut, resetScale]);
  const resetLayout = useCallback(() => {
    safeStorage.removeItem(KEY_LAYOUT);
    for (const key of LEGACY_KEYS) safeStorage.removeItem(key);
    window.dispatchEvent(new Event(LAYOUT_RESET_EVENT));
    resetScale();
  }, [resetScale]);
  return (
    <div className="app">
      <Header ws={ws} />
      {ws.connection === 'down' && (
        <div className="notice amber connection-lost" role="alert">
          与后台的连接已断开，正在重新连接…若程序已重新启动，请从它新打印的地址重新打开本页面。
        </div>
      )}
      {ws.connection === 'stale' && (
        <div className="banner connection-lost" role="alert">
          {STALE_PAGE_TEXT}
        </div>
      )}
      <Workbench ws={ws} />
      {ws.notices.credentialsOpen && <KeysDrawer ws={ws} />}
      {ws.notices.settingsOpen && <SettingsDrawer ws={ws} onUpdate={() => update('manual')} onResetLayout={resetLayout} />}
      {ws.palette.open && <CommandPalette ws={ws} />}
      <UpdateOverlay />
    </div>
  );
}
