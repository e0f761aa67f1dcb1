import { describe, expect, it } from 'vitest';
import { resolveTabTable, tabObjectKey, tabShowsTable, TabsStore } from './tabs.svelte';
import { tableEntryKey } from '$lib/services/table-admin';

// One text, two objects: public."a.b" and table b in schema a.
const dotted = { schema: 'public', name: 'a.b', type: 'table' };
const nested = { schema: 'a', name: 'b', type: 'table' };
const listed = [dotted, nested, { schema: 'public', name: 'users', type: 'table' }];

describe('table tabs carry schema and name apart', () => {
	it('public."a.b" and a.b open two tabs, each reaching its own object', () => {
		const tabs = new TabsStore();
		const first = tabs.openTableWithType('c', 'd', dotted, 'postgresql');
		const second = tabs.openTableWithType('c', 'd', nested, 'postgresql');
		expect(first).not.toBe(second);
		expect(tabs.tabs.map((t) => t.title)).toEqual(['a.b', 'a.b']);
		expect(resolveTabTable(tabs.getTab(first), true, listed)).toEqual({ table: { schema: 'public', name: 'a.b' }, ambiguous: false });
		expect(resolveTabTable(tabs.getTab(second), true, listed)).toEqual({ table: { schema: 'a', name: 'b' }, ambiguous: false });
		// Opening either again finds its own tab.
		expect(tabs.openTableWithType('c', 'd', nested)).toBe(second);
		expect(tabs.openTableWithType('c', 'd', dotted)).toBe(first);
		expect(tabs.tabs).toHaveLength(2);
	});

	it.each<[string, string, boolean, object]>([
		['a listed plain name', 'users', true, { table: { schema: 'public', name: 'users' }, ambiguous: false }],
		['an unlisted dotted text on an engine with schemas', 'sales.orders', true, { table: { schema: 'sales', name: 'orders' }, ambiguous: false }],
		['an unlisted text on an engine without schemas', 'm.r', false, { table: { schema: null, name: 'm.r' }, ambiguous: false }],
		['a text two listed objects answer to', 'a.b', true, { table: { schema: 'public', name: 'a.b' }, ambiguous: true }]
	])('an older tab record with only its text still opens: %s', (_label, text, hasSchemas, expected) => {
		expect(resolveTabTable({ tableName: text }, hasSchemas, listed)).toEqual(expected);
	});

	it('an older record of a plainly named table is taken over, not doubled', () => {
		const tabs = new TabsStore();
		const old = tabs.openTableWithType('c', 'd', 'users');
		expect(tabs.getTab(old)?.table).toBeUndefined();
		expect(tabs.openTableWithType('c', 'd', { schema: 'public', name: 'users' })).toBe(old);
		expect(tabs.tabs).toHaveLength(1);
		expect(tabs.getTab(old)?.table).toEqual({ schema: 'public', name: 'users' });
	});

	it('an older record of a dotted text is not taken over by either object', () => {
		const tabs = new TabsStore();
		const old = tabs.openTableWithType('c', 'd', 'a.b');
		const fresh = tabs.openTableWithType('c', 'd', dotted);
		expect(fresh).not.toBe(old);
		expect(tabs.getTab(old)?.table).toBeUndefined();
	});

	it('a renamed tab keeps its schema and is found again by its new name', () => {
		const tabs = new TabsStore();
		const id = tabs.openTableWithType('c', 'd', { schema: 'sales', name: 'orders' });
		tabs.retargetTableTab(id, 'orders.2024');
		expect(tabs.getTab(id)).toMatchObject({ table: { schema: 'sales', name: 'orders.2024' }, title: 'sales.orders.2024' });
		expect(tabs.openTableWithType('c', 'd', { schema: 'sales', name: 'orders.2024' })).toBe(id);
		expect(tabs.tabs).toHaveLength(1);
	});

	it('a tab shows, and is keyed in the list as, exactly its object', () => {
		const tabs = new TabsStore();
		const tab = tabs.getTab(tabs.openTableWithType('c', 'd', nested))!;
		expect(tabShowsTable(tab, nested)).toBe(true);
		expect(tabShowsTable(tab, dotted)).toBe(false);
		expect(tabObjectKey(tab, true, listed)).toBe(tableEntryKey(nested));
		expect(tabObjectKey(tab, true, listed)).not.toBe(tableEntryKey(dotted));
	});

	it('ids of the same table in another database or connection differ', () => {
		const tabs = new TabsStore();
		const ids = new Set([
			tabs.openTableWithType('c', 'd', nested),
			tabs.openTableWithType('c', 'e', nested),
			tabs.openTableWithType('c2', 'd', nested)
		]);
		expect(ids.size).toBe(3);
	});
});
