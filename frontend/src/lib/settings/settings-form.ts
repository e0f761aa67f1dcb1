/**
 * The settings dialog's rules: reading its number fields, turning a key press
 * into a binding text, and putting every preference back to its default.
 */
import { parseBinding, type KeyLike, type ShortcutBinding } from '$lib/stores/shortcuts.svelte';

/** A decimal integer above 0, or null ("0", "12a", "1.5" and "" are refused). */
export function parseRowLimit(text: string): number | null {
	if (!/^\s*\+?\d+\s*$/.test(text)) return null;
	const value = Number.parseInt(text, 10);
	return value > 0 ? value : null;
}

/** A decimal integer of any size, or null; the store rounds and clamps it. */
export function parseBatchSize(text: string): number | null {
	if (!/^\s*[+-]?\d+(\.\d+)?\s*$/.test(text)) return null;
	const value = Number(text.trim());
	return Number.isFinite(value) ? value : null;
}

const MODIFIER_KEYS = new Set(['control', 'shift', 'alt', 'meta', 'os', 'altgraph']);
const NAMED: Record<string, string> = { ' ': 'Space', escape: 'Escape', enter: 'Enter', tab: 'Tab', backspace: 'Backspace', delete: 'Delete' };

/** "Mod+Shift+E" for a press, or null while only modifiers are held. */
export function bindingFromEvent(event: KeyLike): string | null {
	const key = event.key;
	if (!key || MODIFIER_KEYS.has(key.toLowerCase())) return null;
	const parts: string[] = [];
	if (event.ctrlKey || event.metaKey) parts.push('Mod');
	if (event.shiftKey) parts.push('Shift');
	if (event.altKey) parts.push('Alt');
	const named = NAMED[key.toLowerCase()];
	if (named) parts.push(named);
	else if (key.startsWith('Arrow') || /^F\d+$/.test(key)) parts.push(key);
	else parts.push(key.length === 1 ? key.toUpperCase() : key);
	return parts.join('+');
}

export interface ResettableStores {
	ui: { reset(): void };
	preferences: { resetToDefaults(): Promise<void> };
	shortcuts: { resetAll(): Promise<void> };
}

/**
 * Every preference back to its default: this machine's settings, the ones the
 * back end reads and the shortcut overrides. Resolves with what could not be reset.
 */
export async function resetAllSettings(stores: ResettableStores): Promise<string[]> {
	const failed: string[] = [];
	stores.ui.reset();
	try {
		await stores.preferences.resetToDefaults();
	} catch {
		failed.push('server preferences');
	}
	try {
		await stores.shortcuts.resetAll();
	} catch {
		failed.push('shortcuts');
	}
	return failed;
}

/** Keys that make a binding on their own; any other key needs a modifier. */
const STANDALONE_KEYS = new Set([
	'enter', 'escape', ' ', 'tab', 'delete', 'backspace', 'home', 'end', 'pageup', 'pagedown',
	'arrowup', 'arrowdown', 'arrowleft', 'arrowright',
	'f1', 'f2', 'f3', 'f4', 'f5', 'f6', 'f7', 'f8', 'f9', 'f10', 'f11', 'f12'
]);

export type CaptureResult =
	| { kind: 'ignore' }
	| { kind: 'cancel' }
	| { kind: 'needs-modifier'; text: string }
	| { kind: 'accept'; keys: string };

/** What a key press in the capture field does: wait on, cancel, ask for a modifier, or bind. */
export function captureKey(event: KeyLike): CaptureResult {
	const modified = event.ctrlKey || event.metaKey || event.altKey || event.shiftKey;
	if (event.key === 'Escape' && !modified) return { kind: 'cancel' };
	const keys = bindingFromEvent(event);
	if (!keys) return { kind: 'ignore' };
	const parsed = parseBinding(keys);
	if (parsed.mod || parsed.shift || parsed.alt || STANDALONE_KEYS.has(parsed.key)) return { kind: 'accept', keys };
	return { kind: 'needs-modifier', text: keys };
}

function sameKeys(a: string | undefined, b: string): boolean {
	if (!a) return false;
	const x = parseBinding(a);
	const y = parseBinding(b);
	return x.key === y.key && x.mod === y.mod && x.shift === y.shift && x.alt === y.alt;
}

/** Another binding of the same scope that already answers to `keys` (main or alternative), if any. */
export function clashingBinding(bindings: readonly ShortcutBinding[], id: string, keys: string): ShortcutBinding | null {
	const own = bindings.find((b) => b.id === id);
	if (!own) return null;
	return bindings.find((b) => b.id !== id && b.scope === own.scope && (sameKeys(b.keys, keys) || sameKeys(b.altKeys, keys))) ?? null;
}
