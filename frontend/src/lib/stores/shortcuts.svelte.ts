/**
 * The keyboard-shortcut registry with the user's overrides (setting
 * "shortcuts.overrides", JSON: id -> { keys, altKeys? }).
 */
import { invokeQuiet } from '$lib/client/invoke';
import { osInfo } from '$lib/client/shell';

export interface ShortcutBinding {
	id: string;
	keys: string;
	defaultKeys: string;
	altKeys?: string;
	defaultAltKeys?: string;
	description: string;
	scope: string;
	group: string;
}

export const SHORTCUT_GROUPS = [
	'Global',
	'Workspace',
	'Tabs',
	'Common',
	'Query Editor',
	'Data Grid',
	'Row Inspector',
	'Assistant'
] as const;

const GROUP_BY_SCOPE: Record<string, string> = {
	global: 'Global',
	workspace: 'Workspace',
	tabs: 'Tabs',
	common: 'Common',
	'query-editor': 'Query Editor',
	'data-grid': 'Data Grid',
	'row-inspector': 'Row Inspector',
	assistant: 'Assistant'
};

const DEFINITIONS: ReadonlyArray<readonly [string, string, string, string?]> = [
	['global.open-settings', 'Mod+,', 'Open settings'],
	['global.toggle-sidebar', 'Mod+B', 'Toggle sidebar'],
	['global.toggle-assistant', 'Mod+K', 'Toggle AI assistant'],
	['global.show-shortcuts', 'Mod+/', 'Open keyboard shortcuts'],
	['global.toggle-debug', 'Mod+Shift+D', 'Toggle debug panel'],
	['workspace.new-query', 'Mod+T', 'Open a query editor'],
	['workspace.toggle-table-browser', 'Mod+Shift+E', 'Toggle table browser'],
	['workspace.toggle-detail-panel', 'Mod+Shift+I', 'Toggle detail panel'],
	['workspace.refresh', 'Mod+R', 'Refresh tables'],
	['workspace.switch-connection', 'Mod+P', 'Switch connection'],
	['workspace.clear-selection', 'Escape', 'Clear selection'],
	['tabs.close', 'Mod+W', 'Close tab'],
	['tabs.next', 'Mod+Alt+ArrowRight', 'Next tab'],
	['tabs.prev', 'Mod+Alt+ArrowLeft', 'Previous tab'],
	['query-editor.run', 'Mod+Enter', 'Execute query'],
	['query-editor.run-script', 'Mod+Shift+Enter', 'Run the whole script'],
	['query-editor.zoom-in', 'Mod+=', 'Zoom in'],
	['query-editor.zoom-out', 'Mod+-', 'Zoom out'],
	['query-editor.zoom-reset', 'Mod+0', 'Reset zoom'],
	['common.save', 'Mod+S', 'Save changes'],
	['common.undo', 'Mod+Z', 'Undo / rollback'],
	['common.toggle-filter', 'Mod+F', 'Toggle filter'],
	['common.delete', 'Delete', 'Delete row', 'Backspace'],
	['data-grid.select-all', 'Mod+A', 'Select all cells'],
	['data-grid.view-cell-detail', 'Space', 'View cell detail', 'Mod+I'],
	['row-inspector.maximize', 'Mod+Shift+F', 'Maximize cell detail'],
	['row-inspector.close', 'Escape', 'Close detail view'],
	['assistant.close', 'Escape', 'Close assistant panel']
];

export function defaultBindings(): ShortcutBinding[] {
	return DEFINITIONS.map(([id, keys, description, altKeys]) => {
		const scope = id.slice(0, id.indexOf('.'));
		return {
			id,
			keys,
			defaultKeys: keys,
			...(altKeys ? { altKeys, defaultAltKeys: altKeys } : {}),
			description,
			scope,
			group: GROUP_BY_SCOPE[scope] ?? scope
		};
	});
}

export interface ParsedBinding {
	key: string;
	mod: boolean;
	shift: boolean;
	alt: boolean;
}

export function parseBinding(text: string): ParsedBinding {
	// "Mod++" style texts keep "+" as the key.
	const parts = text.split('+');
	let last = parts.pop() ?? '';
	if (last === '' && text.endsWith('+')) {
		parts.pop();
		last = '+';
	}
	const result: ParsedBinding = { key: last.toLowerCase(), mod: false, shift: false, alt: false };
	if (result.key === 'space') result.key = ' ';
	for (const part of parts) {
		const p = part.toLowerCase();
		if (p === 'mod' || p === 'cmd' || p === 'meta' || p === 'ctrl') result.mod = true;
		else if (p === 'shift') result.shift = true;
		else if (p === 'alt' || p === 'option') result.alt = true;
	}
	return result;
}

export interface KeyLike {
	key: string;
	ctrlKey: boolean;
	metaKey: boolean;
	shiftKey: boolean;
	altKey: boolean;
}

export function matchesBinding(event: KeyLike, text: string | undefined): boolean {
	if (!text) return false;
	const binding = parseBinding(text);
	return (
		event.key.toLowerCase() === binding.key &&
		(event.ctrlKey || event.metaKey) === binding.mod &&
		event.shiftKey === binding.shift &&
		event.altKey === binding.alt
	);
}

/** Key caps on a Mac: modifiers and named keys as the system's symbols, no separators. */
const MAC_CAPS: Record<string, string> = {
	mod: '⌘',
	cmd: '⌘',
	meta: '⌘',
	ctrl: '⌃',
	alt: '⌥',
	option: '⌥',
	shift: '⇧',
	enter: '↩',
	delete: '⌦',
	backspace: '⌫',
	escape: '⎋',
	tab: '⇥',
	arrowup: '↑',
	arrowdown: '↓',
	arrowleft: '←',
	arrowright: '→'
};

/** Key names on Linux and Windows, joined with "+": Ctrl+Shift+E, Ctrl+Alt+Right. */
const PC_NAMES: Record<string, string> = {
	mod: 'Ctrl',
	cmd: 'Ctrl',
	meta: 'Super',
	ctrl: 'Ctrl',
	alt: 'Alt',
	option: 'Alt',
	shift: 'Shift',
	enter: 'Enter',
	delete: 'Delete',
	backspace: 'Backspace',
	escape: 'Esc',
	tab: 'Tab',
	space: 'Space',
	' ': 'Space',
	arrowup: 'Up',
	arrowdown: 'Down',
	arrowleft: 'Left',
	arrowright: 'Right',
	pageup: 'Page Up',
	pagedown: 'Page Down'
};

export function isMacPlatform(platform: string): boolean {
	const p = platform.toLowerCase();
	return p.includes('mac') || p === 'darwin';
}

/** The parts of a binding text; "Mod++" keeps "+" as its key. */
function bindingParts(text: string): string[] {
	const parts = text.split('+');
	if (parts.length > 1 && parts[parts.length - 1] === '' && text.endsWith('+')) {
		parts.splice(parts.length - 2, 2, '+');
	}
	return parts.filter((p) => p !== '');
}

function capitalised(part: string): string {
	return part.length === 1 ? part.toUpperCase() : part.charAt(0).toUpperCase() + part.slice(1);
}

/**
 * A binding text ("Mod+Shift+E") as this system writes it: ⌘⇧E on a Mac,
 * Ctrl+Shift+E on Linux and Windows. Every hint in the page goes through here.
 */
export function formatBinding(text: string, platform: string = osInfo().platform): string {
	const mac = isMacPlatform(platform);
	const parts = bindingParts(text).map((part) => {
		const known = (mac ? MAC_CAPS : PC_NAMES)[part.toLowerCase()];
		return known ?? capitalised(part);
	});
	return parts.join(mac ? '' : '+');
}

/** "Label (Ctrl+S)"; the label alone without keys. */
export function withShortcut(label: string, keys: string | undefined, platform?: string): string {
	return keys ? `${label} (${formatBinding(keys, platform)})` : label;
}

/** The formatted current binding of a registered shortcut (the user's override included). */
export function shortcutHint(id: string, platform?: string): string {
	const keys = shortcutStore.get(id)?.keys;
	return keys ? formatBinding(keys, platform) : '';
}

/** "Label (hint)" for a registered shortcut. */
export function titleWithShortcut(label: string, id: string, platform?: string): string {
	return withShortcut(label, shortcutStore.get(id)?.keys, platform);
}

export const OVERRIDES_KEY = 'shortcuts.overrides';

type Overrides = Record<string, { keys: string; altKeys?: string }>;

export class ShortcutStore {
	bindings = $state<ShortcutBinding[]>(defaultBindings());
	version = $state(0);
	#loading: Promise<void> | null = null;

	load(): Promise<void> {
		this.#loading ??= (async () => {
			try {
				const stored = await invokeQuiet<{ value?: string } | null>('settings_get', { key: OVERRIDES_KEY });
				if (stored && typeof stored.value === 'string') this.#apply(JSON.parse(stored.value) as Overrides);
			} catch (error) {
				console.error('Failed to load shortcut overrides', error);
			}
		})();
		return this.#loading;
	}

	get(id: string): ShortcutBinding | undefined {
		return this.bindings.find((b) => b.id === id);
	}

	async setBinding(id: string, keys: string, altKeys?: string): Promise<void> {
		const before = this.bindings;
		this.#replace(id, (b) => ({ ...b, keys, ...(b.defaultAltKeys !== undefined ? { altKeys } : {}) }));
		try {
			await this.#save();
		} catch (error) {
			this.bindings = before;
			this.version += 1;
			throw error;
		}
	}

	async reset(id: string): Promise<void> {
		this.#replace(id, (b) => ({ ...b, keys: b.defaultKeys, altKeys: b.defaultAltKeys }));
		await this.#save().catch((error: unknown) => console.error('Failed to save shortcuts', error));
	}

	async resetAll(): Promise<void> {
		this.bindings = defaultBindings();
		this.version += 1;
		await this.#save().catch((error: unknown) => console.error('Failed to save shortcuts', error));
	}

	#apply(overrides: Overrides): void {
		if (typeof overrides !== 'object' || overrides === null) return;
		this.bindings = this.bindings.map((b) => {
			const o = overrides[b.id];
			if (!o || typeof o.keys !== 'string') return b;
			return { ...b, keys: o.keys, ...(typeof o.altKeys === 'string' ? { altKeys: o.altKeys } : {}) };
		});
		this.version += 1;
	}

	#replace(id: string, change: (b: ShortcutBinding) => ShortcutBinding): void {
		this.bindings = this.bindings.map((b) => (b.id === id ? change(b) : b));
		this.version += 1;
	}

	#save(): Promise<unknown> {
		const overrides: Overrides = {};
		for (const b of this.bindings) {
			if (b.keys !== b.defaultKeys || b.altKeys !== b.defaultAltKeys) {
				overrides[b.id] = { keys: b.keys, ...(b.defaultAltKeys !== undefined ? { altKeys: b.altKeys } : {}) };
			}
		}
		return invokeQuiet('settings_set', { key: OVERRIDES_KEY, value: JSON.stringify(overrides) });
	}
}

export const shortcutStore = new ShortcutStore();
