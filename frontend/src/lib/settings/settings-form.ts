/**
 * The settings dialog's rules: reading its number fields, turning a key press
 * into a binding text, and putting every preference back to its default.
 */
import type { KeyLike } from '$lib/stores/shortcuts.svelte';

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
	if (event.altKey) parts.push('Alt');
	if (event.shiftKey) parts.push('Shift');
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
