import { beforeEach, describe, expect, it, vi } from 'vitest';

const stored = new Map<string, string>();
const invokeQuiet = vi.fn(async (name: string, args?: { key: string; value: string }) => {
	if (name === 'settings_set' && args) stored.set(args.key, args.value);
	if (name === 'settings_list') return Object.fromEntries(stored);
	if (name === 'settings_get') return stored.has(args!.key) ? { value: stored.get(args!.key) } : null;
	return null;
});
vi.mock('$lib/client/invoke', () => ({ invokeQuiet }));

const { bindingFromEvent, captureKey, clashingBinding, parseBatchSize, parseRowLimit, resetAllSettings } = await import('./settings-form');
const { defaultBindings } = await import('$lib/stores/shortcuts.svelte');
const { ServerPreferences } = await import('$lib/stores/server-preferences.svelte');
const { ShortcutStore } = await import('$lib/stores/shortcuts.svelte');
const { UiSettingsStore } = await import('$lib/stores/ui-settings.svelte');

beforeEach(() => {
	stored.clear();
	invokeQuiet.mockClear();
});

describe('settings fields', () => {
	it.each([
		['500', 500],
		[' 1000000 ', 1000000],
		['0', null],
		['-5', null],
		['a', null],
		['12a', null],
		['1.5', null],
		['', null]
	])('row limit %j', (text, value) => {
		expect(parseRowLimit(text)).toBe(value);
	});

	it.each([
		['20', 100],
		['250.6', 251],
		['99999', 50000],
		['2500', 2500]
	])('batch size %s is stored and shown as %d', async (text, shown) => {
		const prefs = new ServerPreferences();
		const value = parseBatchSize(text);
		expect(value).not.toBeNull();
		await prefs.setExportChunkSize(value!);
		expect(prefs.exportChunkSize).toBe(shown);
		expect(stored.get('export.chunk_size')).toBe(String(shown));
	});

	it('a batch size that is not a number is refused', () => {
		expect(parseBatchSize('abc')).toBeNull();
		expect(parseBatchSize('')).toBeNull();
	});
});

describe('rebinding', () => {
	const key = (k: string, mods: Partial<Record<'ctrlKey' | 'metaKey' | 'shiftKey' | 'altKey', boolean>> = {}) => ({
		key: k,
		ctrlKey: false,
		metaKey: false,
		shiftKey: false,
		altKey: false,
		...mods
	});

	it.each([
		[key('e', { ctrlKey: true, shiftKey: true }), 'Mod+Shift+E'],
		[key('j', { metaKey: true }), 'Mod+J'],
		[key(' '), 'Space'],
		[key('ArrowLeft', { altKey: true, ctrlKey: true }), 'Mod+Alt+ArrowLeft'],
		[key('F5'), 'F5'],
		[key('Shift', { shiftKey: true }), null],
		[key('Control', { ctrlKey: true }), null],
		[key('K', { ctrlKey: true, shiftKey: true, altKey: true }), 'Mod+Shift+Alt+K']
	])('%j gives %s', (event, text) => {
		expect(bindingFromEvent(event)).toBe(text);
	});

	it.each([
		[key('k'), { kind: 'needs-modifier', text: 'K' }],
		[key('1'), { kind: 'needs-modifier', text: '1' }],
		[key('k', { shiftKey: true }), { kind: 'accept', keys: 'Shift+K' }],
		[key('k', { ctrlKey: true }), { kind: 'accept', keys: 'Mod+K' }],
		[key('Delete'), { kind: 'accept', keys: 'Delete' }],
		[key(' '), { kind: 'accept', keys: 'Space' }],
		[key('F12'), { kind: 'accept', keys: 'F12' }],
		[key('PageDown'), { kind: 'accept', keys: 'PageDown' }],
		[key('Escape'), { kind: 'cancel' }],
		[key('Escape', { ctrlKey: true }), { kind: 'accept', keys: 'Mod+Escape' }],
		[key('Alt', { altKey: true }), { kind: 'ignore' }]
	])('capturing %j: %j', (event, result) => {
		expect(captureKey(event)).toEqual(result);
	});

	it('finds a clash only in the same scope, on main or alternative keys, in any modifier order', () => {
		const bindings = defaultBindings();
		expect(clashingBinding(bindings, 'query-editor.zoom-in', 'Mod+Enter')?.description).toBe('Execute query');
		expect(clashingBinding(bindings, 'common.save', 'Backspace')?.id).toBe('common.delete');
		expect(clashingBinding(bindings, 'tabs.close', 'Alt+Mod+ArrowRight')?.id).toBe('tabs.next');
		// Mod+K is the assistant's, a global binding: no clash for a tab binding.
		expect(clashingBinding(bindings, 'tabs.close', 'Mod+K')).toBeNull();
		expect(clashingBinding(bindings, 'common.save', 'Mod+S')).toBeNull();
	});

	it('a rebound shortcut is stored and read back by a fresh store', async () => {
		const first = new ShortcutStore();
		await first.setBinding('global.toggle-sidebar', 'Mod+Shift+J');
		const later = new ShortcutStore();
		await later.load();
		expect(later.get('global.toggle-sidebar')?.keys).toBe('Mod+Shift+J');
	});
});

describe('reset all settings', () => {
	it('puts this machine’s settings, the server preferences and the shortcuts back to their defaults', async () => {
		const ui = new UiSettingsStore();
		const prefs = new ServerPreferences();
		const shortcuts = new ShortcutStore();
		ui.setAiAssistantEnabled(false);
		await prefs.setAutoLimitValue(42);
		await prefs.setAutoLimitEnabled(false);
		await prefs.setExportChunkSize(5000);
		await shortcuts.setBinding('global.toggle-sidebar', 'Mod+Shift+J');

		expect(await resetAllSettings({ ui, preferences: prefs, shortcuts })).toEqual([]);

		expect(ui.aiAssistantEnabled).toBe(true);
		expect([prefs.autoLimitEnabled, prefs.autoLimitValue, prefs.exportChunkSize]).toEqual([true, 500, 1000]);
		expect(stored.get('auto_limit.limit')).toBe('500');
		expect(stored.get('auto_limit.enabled')).toBe('true');
		expect(stored.get('export.chunk_size')).toBe('1000');
		expect(JSON.parse(stored.get('shortcuts.overrides')!)).toEqual({});
		expect(shortcuts.get('global.toggle-sidebar')?.keys).toBe('Mod+B');
	});

	it('names what it could not reset', async () => {
		invokeQuiet.mockImplementationOnce(async () => {
			throw new Error('store locked');
		});
		const failed = await resetAllSettings({ ui: new UiSettingsStore(), preferences: new ServerPreferences(), shortcuts: new ShortcutStore() });
		expect(failed).toEqual(['server preferences']);
	});
});
