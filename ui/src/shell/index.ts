// The shell's own services for the page; which carrier serves them is
// decided in ../ipc.
export { ask, confirm, message, openFolder, OK_LABEL, type DialogKind, type MessageOptions } from './dialogs';
export { chooseFolder } from './folder_chooser';
export { mayOpenExternally, openUrl, revealItemInDir } from './opener';
export { relaunch } from './process';
export { check, UPDATER_PROGRESS_EVENT, type DownloadEvent, type Update, type UpdateInfo } from './updater';
export { setWebviewZoom, WEBVIEW_LABEL } from './zoom';
