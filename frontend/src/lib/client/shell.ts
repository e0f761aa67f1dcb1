/**
 * The desktop shell's own operations ("plugin:<plug-in>|<operation>"): window
 * controls, dialogs, clipboard, user-chosen files and the browser opener.
 */
import { getBridge } from '$lib/native/bridge';
import { invoke } from './invoke';

const WINDOW = 'main';

export interface OsInfo {
	platform: string;
	version?: string;
	arch?: string;
	/**
	 * Linux: the desktop's window buttons, which the window draws over the page's
	 * title strip where the desktop puts them ("minimize", "maximize", "close").
	 */
	titleButtons?: { start: string[]; end: string[] };
}

/** Room (px) the window's own buttons take at one end of the title strip; 0 without any. */
export function titleButtonRoom(buttons: string[] | undefined): number {
	return buttons && buttons.length > 0 ? buttons.length * 28 + 14 : 0;
}

/** Facts the shell hands the page at load; the web view's own guess elsewhere. */
export function osInfo(): OsInfo {
	const bridge = getBridge() as (ReturnType<typeof getBridge> & { os?: Partial<OsInfo> }) | null;
	const platform = bridge?.os?.platform;
	if (typeof platform === 'string')
		return { platform, version: bridge?.os?.version, arch: bridge?.os?.arch, titleButtons: bridge?.os?.titleButtons };
	const ua = typeof navigator === 'undefined' ? '' : navigator.userAgent.toLowerCase();
	if (ua.includes('mac')) return { platform: 'macos' };
	if (ua.includes('win')) return { platform: 'windows' };
	return { platform: 'linux' };
}

export const windowControls = {
	minimize: () => invoke<void>('plugin:window|minimize', { label: WINDOW }),
	maximize: () => invoke<void>('plugin:window|maximize', { label: WINDOW }),
	unmaximize: () => invoke<void>('plugin:window|unmaximize', { label: WINDOW }),
	isMaximized: () => invoke<boolean>('plugin:window|is_maximized', { label: WINDOW }),
	close: () => invoke<void>('plugin:window|close', { label: WINDOW }),
	startDragging: () => invoke<void>('plugin:window|start_dragging', { label: WINDOW }),
	setTheme: (value: 'light' | 'dark' | null) =>
		invoke<void>('plugin:window|set_theme', { label: WINDOW, value }),
	/** Maximize, or restore when already maximized (the single-call toggle is not admitted). */
	async toggleMaximize(): Promise<void> {
		if (await this.isMaximized()) await this.unmaximize();
		else await this.maximize();
	}
};

let collectionQueued = false;

/**
 * How long after a release the collection is asked for. The views being
 * taken down, and the work they leave behind, still hold what they showed for
 * a while after they are gone: a collection at once freed about half of a
 * million-key listing, one two seconds later all of it.
 */
export const COLLECT_AFTER_MS = 2000;

/**
 * Call after letting go of something large (a long key listing, a kept
 * answer, a tab). JavaScriptCore would keep the dead objects, and the memory
 * under them, until its own heuristics run a full collection, which may be
 * long after; so the web view is asked to collect once the views being taken
 * down are gone. Releases of one burst make one request; the shell paces the
 * collections themselves.
 */
export function collectGarbageSoon(): void {
	if (collectionQueued || !getBridge()) return;
	collectionQueued = true;
	setTimeout(() => {
		collectionQueued = false;
		invoke<number | null>('plugin:window|collect_garbage', { label: WINDOW }).catch(() => {
			// a shell without the operation: the memory comes back later all the same
		});
	}, COLLECT_AFTER_MS);
}

export interface FileFilter {
	name: string;
	extensions: string[];
}

export async function openFileDialog(options: {
	title?: string;
	filters?: FileFilter[];
	defaultPath?: string;
	directory?: boolean;
}): Promise<string | null> {
	const picked = await invoke<string | string[] | null>('plugin:dialog|open', {
		options: { ...options, multiple: false }
	});
	if (Array.isArray(picked)) return picked[0] ?? null;
	return typeof picked === 'string' && picked !== '' ? picked : null;
}

export async function saveFileDialog(options: {
	title?: string;
	defaultPath?: string;
	filters?: FileFilter[];
}): Promise<string | null> {
	const picked = await invoke<string | null>('plugin:dialog|save', { options });
	return typeof picked === 'string' && picked !== '' ? picked : null;
}

export function messageDialog(
	message: string,
	options: { title?: string; kind?: 'info' | 'warning' | 'error'; okLabel?: string; cancelLabel?: string } = {}
): Promise<boolean> {
	const buttons = options.cancelLabel ? 'OkCancel' : 'Ok';
	return invoke<boolean>('plugin:dialog|message', { message, ...options, buttons });
}

export function readTextFile(path: string): Promise<string> {
	return invoke<string>('plugin:fs|read_text_file', { path });
}

export function writeTextFile(path: string, data: string): Promise<void> {
	return invoke<void>('plugin:fs|write_text_file', { path, data });
}

/**
 * Writes bytes to a path the user picked in a dialog during this run. With
 * `atomic` the file is written beside the path and renamed over it once
 * complete, so a failed write leaves the older file as it was.
 */
export function writeFileBytes(path: string, data: Uint8Array, options: { atomic?: boolean } = {}): Promise<void> {
	const args: Record<string, unknown> = { path, data: Array.from(data) };
	if (options.atomic) args.options = { atomic: true };
	return invoke<void>('plugin:fs|write_file', args);
}

/** Clipboard text through the shell; the browser's clipboard outside it. */
export async function writeClipboard(text: string): Promise<void> {
	if (getBridge()) {
		await invoke<void>('plugin:clipboard-manager|write_text', { text });
		return;
	}
	await navigator.clipboard.writeText(text);
}

export async function readClipboard(): Promise<string> {
	if (getBridge()) return (await invoke<string>('plugin:clipboard-manager|read_text', {})) ?? '';
	return navigator.clipboard.readText();
}

export function openUrl(url: string): Promise<void> {
	return invoke<void>('plugin:opener|open_url', { url });
}
