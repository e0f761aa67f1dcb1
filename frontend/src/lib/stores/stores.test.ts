import { afterEach, describe, expect, it, vi } from 'vitest';
import { COLLECT_AFTER_MS } from '$lib/client/shell';
import { installFakeBridge } from '$lib/testing/fake-bridge';
import { estimateMenuHeight, placeMenu, type ContextMenuItem } from './context-menu.svelte';
import { applyOrder } from './hotbar-order.svelte';
import { CloseTabsConfirmStore, PasswordPromptStore } from './prompts.svelte';
import { ServerPreferences } from './server-preferences.svelte';
import { ShortcutStore, formatBinding, matchesBinding } from './shortcuts.svelte';
import { TabsStore, trimPageCache } from './tabs.svelte';
import { parseUiSettings } from './ui-settings.svelte';
import { qualifiedTableName, WorkspaceStore } from './workspace.svelte';

afterEach(() => {
	vi.useRealTimers();
	vi.unstubAllGlobals();
	vi.restoreAllMocks();
});

describe('tabs', () => {
	it('opening the same table twice gives one tab and reloads it when active', () => {
		const tabs = new TabsStore();
		const id = tabs.openTableWithType('c1', 'db', 'users', 'postgresql');
		tabs.openTableWithType('c1', 'db', 'users');
		expect(tabs.tabs).toHaveLength(1);
		expect(tabs.getTab(id)?.reloadVersion).toBe(1);
		expect(tabs.getTab(id)?.settings.pageSize).toBe(0);
	});

	it.each<[string, string[], string, string | null]>([
		['the active first tab: the new first', ['a', 'b', 'c'], 'a', 'b'],
		['the active middle tab: the one before', ['a', 'b', 'c'], 'b', 'a'],
		['the last remaining tab: none', ['a'], 'a', null]
	])('closing %s', (_label, names, closed, next) => {
		const tabs = new TabsStore();
		const ids = Object.fromEntries(names.map((n) => [n, tabs.openTableWithType('c', 'd', n)]));
		tabs.activate(ids[closed]!);
		tabs.closeTab(ids[closed]!);
		expect(tabs.activeTab?.tableName ?? null).toBe(next);
	});

	it('closing several activates the nearest remaining tab before the old position', async () => {
		vi.useFakeTimers();
		const bridge = installFakeBridge({ 'plugin:window|collect_garbage': () => 0 });
		const collections = () => bridge.invoke.mock.calls.filter(([name]) => name === 'plugin:window|collect_garbage').length;
		const tabs = new TabsStore();
		const [a, b, c, d] = ['a', 'b', 'c', 'd'].map((n) => tabs.openTableWithType('c', 'd', n));
		tabs.activate(c!);
		tabs.closeTabs([b!, c!]);
		expect(tabs.activeTabId).toBe(a);
		tabs.activate(a!);
		tabs.closeTabs([a!]);
		expect(tabs.activeTabId).toBe(d);
		// What the closed tabs held is collected: one request for the burst, none when nothing closed.
		await vi.advanceTimersByTimeAsync(COLLECT_AFTER_MS);
		expect(collections()).toBe(1);
		tabs.closeTabs(['gone']);
		tabs.closeTab('gone');
		await vi.advanceTimersByTimeAsync(COLLECT_AFTER_MS);
		expect(collections()).toBe(1);
	});

	it.each([
		[[2, 3, 4], 5, [3, 4, 5]],
		[[2, 3, 4], 1, [1, 2, 3]]
	])('with pages %j cached, recording page %i keeps %j', (cached, page, kept) => {
		const cache = Object.fromEntries([...cached, page].map((p) => [p, { columns: [], rows: [] }]));
		expect(Object.keys(trimPageCache(cache, page)).map(Number)).toEqual(kept);
	});

	it('names query and diagram tabs', () => {
		const tabs = new TabsStore();
		tabs.openQueryWithType('c', 'd', '', 'cassandra');
		expect(tabs.activeTab).toMatchObject({ title: 'Query #1', queryLanguage: 'cql' });
		tabs.openDiagram('c', 'd', ['z', 'a', 'm'], 'postgresql');
		expect(tabs.activeTab?.title).toBe('Diagram · a, m +1');
	});

	it('a stream buffer only takes rows of its own query', () => {
		const tabs = new TabsStore();
		const id = tabs.openQueryWithType('c', 'd');
		tabs.initQueryPagination(id, { originalQuery: 'q', originalQueryHash: 'h', runDocHash: 'r' });
		tabs.beginStreamBuffer(id, 'q1', { columns: ['a'], page: 1, pageSize: 2 });
		tabs.appendStreamRows(id, 'q0', [[9]]);
		tabs.appendStreamRows(id, 'q1', [[1], [2]], ['k1', 'k2']);
		expect(tabs.finalizeStreamBuffer(id, 'q0')).toBeNull();
		expect(tabs.finalizeStreamBuffer(id, 'q1')).toMatchObject({ rows: [[1], [2]], totalRows: 2, rowsInPage: 2 });
		expect(tabs.getCachedPage(id, 1)?.rows).toEqual([[1], [2]]);
	});
});

describe('workspace', () => {
	it('keeps the selected database per active connection and nothing without one', () => {
		const ws = new WorkspaceStore();
		ws.selectedDatabase = 'x';
		expect(ws.selectedDatabase).toBeNull();
		ws.setActiveConnection({ id: 'c1', name: 'a', type: 'postgresql', config: {} });
		ws.selectedDatabase = 'shop';
		ws.setActiveConnection({ id: 'c2', name: 'b', type: 'postgresql', config: {} });
		expect(ws.selectedDatabase).toBeNull();
		ws.setActiveConnection({ id: 'c1', name: 'a', type: 'postgresql', config: {} });
		expect(ws.selectedDatabase).toBe('shop');
	});

	it('replaces a table entry by its qualified name', () => {
		const ws = new WorkspaceStore();
		ws.upsertTableInfo({ name: 'users', schema: 'public', rowCount: 1 });
		ws.upsertTableInfo({ name: 'users', schema: '', rowCount: 2 });
		ws.upsertTableInfo({ name: 'f', schema: 'app', signature: 'int' });
		expect(ws.tables.map(qualifiedTableName)).toEqual(['users', 'app.f(int)']);
		expect(ws.tables[0]?.rowCount).toBe(2);
	});
});

describe('context menu placement', () => {
	const items = (n: number, separators = 0): ContextMenuItem[] => [
		...Array.from({ length: n }, (_, i) => ({ id: `i${i}`, label: `Item ${i}` })),
		...Array.from({ length: separators }, (_, i) => ({ id: `s${i}`, label: '', separator: true }))
	];

	it('keeps a menu inside the window', () => {
		expect(placeMenu(1150, 100, items(3), 'sm', { width: 1200, height: 800 }).x).toBe(972);
		expect(placeMenu(10, 790, items(3), 'md', { width: 1200, height: 800 }).y).toBe(800 - (3 * 44 + 16) - 8);
	});

	it('estimates 10 items and 2 separators of size "sm" at 314 px', () => {
		expect(estimateMenuHeight(items(10, 2), 'sm')).toBe(314);
	});
});

describe('settings kept in local storage', () => {
	it.each<[unknown, Record<string, unknown>]>([
		[{ editorFontSize: 40 }, { editorFontSize: 28 }],
		[{ editorFontSize: 9.6 }, { editorFontSize: 10 }],
		[{ editorFontSize: '14' }, { editorFontSize: null }],
		[{ showHotbarLabels: 'no', useTransactions: false }, { showHotbarLabels: true, useTransactions: false }],
		['not an object', { useTransactions: true }],
		[null, { dismissedUpdateVersion: null }]
	])('%j', (raw, expected) => {
		expect(parseUiSettings(raw)).toMatchObject(expected);
	});

	it('orders the hot bar: stored ids first, then the rest as before', () => {
		const ids = (xs: string[]) => xs;
		expect(applyOrder(['a', 'b', 'c', 'd'], ['c', 'x', 'a'], (x) => x)).toEqual(['c', 'a', 'b', 'd']);
		expect(applyOrder(ids(['a', 'b']), [], (x) => x)).toEqual(['a', 'b']);
	});
});

describe('server preferences', () => {
	it.each<[Record<string, string>, Partial<ServerPreferences>]>([
		[{ 'export.chunk_size': '20' }, { exportChunkSize: 100 }],
		[{ 'export.chunk_size': 'abc' }, { exportChunkSize: 1000 }],
		[{ 'auto_limit.limit': '-5', 'auto_limit.enabled': 'yes' }, { autoLimitValue: 500, autoLimitEnabled: true }],
		[{ 'auto_limit.enabled': 'false', 'open_table.streaming_enabled': 'false' }, { autoLimitEnabled: false, openTableStreamingEnabled: false }]
	])('reads %j', (stored, expected) => {
		const prefs = new ServerPreferences();
		prefs.apply(stored);
		expect(prefs).toMatchObject(expected);
	});

	it('stores a clamped chunk size and restores the old value when the write fails', async () => {
		const writes: unknown[] = [];
		let failWrites = false;
		installFakeBridge({
			settings_set: (args) => {
				if (failWrites) throw { code: 'SYS_001', message: 'disk', category: 'SYSTEM' };
				writes.push(args);
			}
		});
		const prefs = new ServerPreferences();
		await prefs.setExportChunkSize(75000);
		expect(writes).toEqual([{ key: 'export.chunk_size', value: '50000' }]);
		failWrites = true;
		await expect(prefs.setExportChunkSize(200)).rejects.toMatchObject({ message: 'disk' });
		expect(prefs.exportChunkSize).toBe(50000);
		await expect(prefs.setAutoLimitValue(0)).rejects.toThrow('auto-limit value must be a positive integer');
	});

	it('loads once for concurrent callers and keeps defaults when listing fails', async () => {
		const bridge = installFakeBridge({ settings_list: () => { throw 'down'; } });
		vi.spyOn(console, 'error').mockImplementation(() => {});
		const prefs = new ServerPreferences();
		await Promise.all([prefs.load(), prefs.load()]);
		expect(bridge.invoke).toHaveBeenCalledTimes(1);
		expect([prefs.loaded, prefs.autoLimitValue]).toEqual([true, 500]);
	});
});

describe('shortcuts', () => {
	it.each([
		['Mod+Shift+E', 'macos', '⌘⇧E'],
		['Mod+Shift+E', 'linux', 'Ctrl+Shift+E'],
		['Mod+Shift+D', 'windows', 'Ctrl+Shift+D'],
		['Mod+Alt+ArrowRight', 'macos', '⌘⌥→'],
		['Mod+Alt+ArrowRight', 'linux', 'Ctrl+Alt+Right'],
		['Mod+,', 'linux', 'Ctrl+,'],
		['Mod+,', 'macos', '⌘,'],
		['Mod+T', 'linux', 'Ctrl+T'],
		['Mod+=', 'linux', 'Ctrl+='],
		['Mod+-', 'linux', 'Ctrl+-'],
		['Mod++', 'linux', 'Ctrl++'],
		['Mod++', 'macos', '⌘+'],
		['Mod+Enter', 'linux', 'Ctrl+Enter'],
		['Mod+Enter', 'macos', '⌘↩'],
		['Space', 'linux', 'Space'],
		['Escape', 'linux', 'Esc'],
		['Escape', 'macos', '⎋'],
		['Delete', 'linux', 'Delete'],
		['Backspace', 'macos', '⌫']
	])('shows %s on %s as %s', (keys, platform, text) => {
		expect(formatBinding(keys, platform)).toBe(text);
	});

	const key = (k: string, mods: Partial<KeyboardEvent> = {}) => ({ key: k, ctrlKey: false, metaKey: false, shiftKey: false, altKey: false, ...mods });
	it.each([
		[key('E', { ctrlKey: true, shiftKey: true }), 'Mod+Shift+E', true],
		[key('e', { metaKey: true, shiftKey: true }), 'Mod+Shift+E', true],
		[key('e', { ctrlKey: true }), 'Mod+Shift+E', false],
		[key('e', { ctrlKey: true, shiftKey: true, altKey: true }), 'Mod+Shift+E', false],
		[key(' '), 'Space', true],
		[key(','), 'Mod+,', false]
	])('%j against %s is %s', (event, binding, match) => {
		expect(matchesBinding(event, binding)).toBe(match);
	});

	it('applies stored overrides and restores a binding whose save fails', async () => {
		let fail = false;
		installFakeBridge({
			settings_get: () => ({ value: JSON.stringify({ 'tabs.close': { keys: 'Mod+Shift+W' } }) }),
			settings_set: () => {
				if (fail) throw { code: 'SYS_001', message: 'no', category: 'SYSTEM' };
			}
		});
		const store = new ShortcutStore();
		await store.load();
		expect(store.get('tabs.close')?.keys).toBe('Mod+Shift+W');
		fail = true;
		await expect(store.setBinding('tabs.close', 'Mod+Q')).rejects.toBeTruthy();
		expect(store.get('tabs.close')?.keys).toBe('Mod+Shift+W');
		expect(store.bindings).toHaveLength(28);
	});
});

describe('prompts', () => {
	it('a new password request settles the earlier one with null', async () => {
		const prompt = new PasswordPromptStore();
		const first = prompt.requestPassword({ id: 'a', name: 'a', type: 'postgresql', config: {} });
		const second = prompt.requestPassword({ id: 'b', name: 'b', type: 'postgresql', config: {} });
		expect(await first).toBeNull();
		prompt.submit('pw');
		expect(await second).toBe('pw');
		expect(prompt.open).toBe(false);
	});

	it('a new close-tabs confirmation declines the pending one', async () => {
		const confirm = new CloseTabsConfirmStore();
		const first = confirm.confirm(2);
		const second = confirm.confirm(1);
		expect(await first).toBe(false);
		confirm.accept();
		expect(await second).toBe(true);
	});
});
