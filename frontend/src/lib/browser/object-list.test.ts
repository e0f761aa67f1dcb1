import { describe, expect, it } from 'vitest';
import type { TableEntry } from '$lib/stores/workspace.svelte';
import { actionTargets, buildObjectList, clickSelection, filterObjectList, joinScripts, keyOf, listRows, objectKey, pruneSelection, rowWindow, slotRows, togglePins, type ListRow, type ObjectList } from './object-list';

const t = (name: string, schema: string | null = 'public', type = 'table', extra: Partial<TableEntry> = {}): TableEntry => ({ name, schema, type, ...extra });

const ENTRIES: TableEntry[] = [
	t('orders'),
	t('Customers'),
	t('a.b'),
	t('b', 'a'),
	t('v_totals', 'public', 'view'),
	t('mv_daily', 'public', 'materialized_view'),
	t('orders', 'sales'),
	t('calc', 'public', 'function', { signature: 'integer' }),
	t('calc', 'public', 'function', { signature: 'text' }),
	t('pg_class', 'pg_catalog', 'table', { isSystem: true }),
	t('tables', 'information_schema', 'view', { isSystem: true }),
	t('columns', 'information_schema', 'view', { isSystem: true })
];

const base = { hasSchemas: true, schema: null, search: '', pins: [], showSystem: false, grouped: true };
const names = (items: TableEntry[]) => items.map((e) => (e.signature ? `${e.name}(${e.signature})` : e.name));

describe('building the object list', () => {
	it('offers the schemas with public first and lists only the chosen one', () => {
		const list = buildObjectList(ENTRIES, base);
		expect(list.schemas).toEqual(['public', 'a', 'sales']);
		expect(list.schema).toBe('public');
		expect(list.groups.map((g) => [g.label, names(g.items)])).toEqual([
			['Tables', ['a.b', 'Customers', 'orders']],
			['Views', ['mv_daily', 'v_totals']],
			['Functions', ['calc(integer)', 'calc(text)']]
		]);
		expect(names(buildObjectList(ENTRIES, { ...base, schema: 'sales' }).order)).toEqual(['orders']);
		// A schema no longer listed falls back to the default.
		expect(buildObjectList(ENTRIES, { ...base, schema: 'gone' }).schema).toBe('public');
	});

	it('shows no picker for one schema or an engine without schemas', () => {
		expect(buildObjectList([t('x'), t('y')], base).schemas).toEqual([]);
		expect(buildObjectList(ENTRIES, { ...base, hasSchemas: false }).order).toHaveLength(9);
	});

	it('filters by the bare name, any case', () => {
		expect(names(buildObjectList(ENTRIES, { ...base, search: 'ORD' }).order)).toEqual(['orders']);
		expect(names(buildObjectList(ENTRIES, { ...base, search: 'a.' }).order)).toEqual(['a.b']);
	});

	it('puts pinned objects first within their own group', () => {
		const pins = [objectKey(t('v_totals', 'public', 'view')), objectKey(t('orders'))];
		const list = buildObjectList(ENTRIES, { ...base, pins });
		expect(names(list.groups[0]!.items)).toEqual(['orders', 'a.b', 'Customers']);
		expect(names(list.groups[1]!.items)).toEqual(['v_totals', 'mv_daily']);
	});

	it('lists system objects by schema only when system schemas are shown', () => {
		expect(buildObjectList(ENTRIES, base).system).toEqual([]);
		const system = buildObjectList(ENTRIES, { ...base, showSystem: true }).system;
		expect(system.map((s) => [s.schema, names(s.items)])).toEqual([
			['information_schema', ['columns', 'tables']],
			['pg_catalog', ['pg_class']]
		]);
		expect(buildObjectList(ENTRIES, { ...base, showSystem: true, search: 'col' }).system.map((s) => s.schema)).toEqual(['information_schema']);
	});

	it('orders by name whatever order the server sent, pins included', () => {
		const pins = [objectKey(t('orders')), objectKey(t('a.b'))];
		const sorted = buildObjectList(ENTRIES, { ...base, pins });
		for (const sent of [[...ENTRIES].reverse(), [...sorted.order, ...ENTRIES.filter((e) => !sorted.order.includes(e))]]) {
			expect(buildObjectList(sent, { ...base, pins })).toEqual(sorted);
		}
		expect(names(sorted.groups[0]!.items)).toEqual(['a.b', 'orders', 'Customers']);
	});

	it('gives every object its own key, whatever dots its names hold', () => {
		const keys = ENTRIES.map(objectKey);
		expect(new Set(keys).size).toBe(keys.length);
		expect(objectKey(t('a.b'))).not.toBe(objectKey(t('b', 'a')));
	});
});

describe('pins and selection', () => {
	it('pins the unpinned targets, and unpins when every target is pinned', () => {
		expect(togglePins(['a'], ['b', 'a'])).toEqual(['a', 'b']);
		expect(togglePins(['a', 'b', 'c'], ['c', 'a'])).toEqual(['b']);
	});

	const order = ['k1', 'k2', 'k3', 'k4', 'k5'];
	it('selects alone, toggles and extends ranges from the anchor', () => {
		let s = clickSelection({ keys: [], anchor: null }, order, 'k2', {});
		s = clickSelection(s, order, 'k4', { shift: true });
		expect(s).toEqual({ keys: ['k2', 'k3', 'k4'], anchor: 'k2' });
		s = clickSelection(s, order, 'k1', { shift: true });
		expect(s.keys).toEqual(['k1', 'k2']);
		s = clickSelection(s, order, 'k5', { toggle: true });
		expect(s).toEqual({ keys: ['k1', 'k2', 'k5'], anchor: 'k5' });
		s = clickSelection(s, order, 'k2', { toggle: true });
		expect(s.keys).toEqual(['k1', 'k5']);
	});

	it('drops keys that left the list and moves the anchor to the last remaining one', () => {
		expect(pruneSelection({ keys: ['k1', 'k9', 'k3'], anchor: 'k9' }, order)).toEqual({ keys: ['k1', 'k3'], anchor: 'k3' });
	});

	it('acts on the whole selection in list order only from a row inside it', () => {
		const entries = [t('x'), t('y'), t('z')];
		const keys = entries.map(objectKey);
		const selection = { keys: [keys[2]!, keys[0]!, keys[1]!], anchor: keys[2]! };
		expect(names(actionTargets(selection, entries, keys[1]!))).toEqual(['x', 'y', 'z']);
		expect(names(actionTargets({ keys: [keys[0]!, keys[1]!], anchor: null }, entries, keys[2]!))).toEqual(['z']);
	});

	it('joins scripts with a separator and skips empty ones', () => {
		expect(joinScripts(['CREATE TABLE a ();', '', 'CREATE TABLE b ();'])).toBe('CREATE TABLE a ();\n\n-- ----------------\n\nCREATE TABLE b ();');
	});
});

describe('filtering a list built once', () => {
	// Typing filters the list built without a search; it must show what a list built with the text shows.
	it.each([
		['a name part in any case', { search: 'ORD' }],
		['a text only a view holds', { search: 'daily' }],
		['a text no object holds (empty groups go)', { search: 'zzz' }],
		['blanks', { search: '   ' }],
		['system objects too', { search: 'ta', showSystem: true }],
		['one flat group stays even when empty', { search: 'zzz', grouped: false }],
		['pinned objects keep their place', { search: 'o', pins: [objectKey(t('orders'))] }]
	])('%s', (_what, options) => {
		const opts = { ...base, ...options };
		const filtered = filterObjectList(buildObjectList(ENTRIES, { ...opts, search: '' }), opts.search);
		expect(filtered).toEqual(buildObjectList(ENTRIES, opts));
	});

	it('gives back the very list for a text every name holds, so nothing is drawn again', () => {
		const built = buildObjectList([t('item_1'), t('item_2'), t('item_v', 'public', 'view')], { ...base, search: '' });
		expect(filterObjectList(built, 'ITEM_')).toBe(built);
		expect(filterObjectList(built, 'item_1')).not.toBe(built);
	});

	// Each text is filtered after the one before on the same built list, as typing does: narrowing from
	// the last result must never keep an object the text does not hold, nor lose one when keys are deleted.
	it.each([
		['typed on', ['o', 'or', 'ord', 'orde']],
		['deleted back', ['orde', 'ord', 'o', '', 'd']],
		['a text around the last one', ['r', 'or', 'ord', 'xord']],
		['the same text again, then another case', ['ta', 'ta', 'TA']],
		['system objects too', ['t', 'ta', 'tab', 't'], { showSystem: true }]
	] as Array<[string, string[], Partial<typeof base>?]>)('%s', (_what, texts, options = {}) => {
		const opts = { ...base, ...options };
		const built = buildObjectList(ENTRIES, { ...opts, search: '' });
		for (const text of texts) expect(filterObjectList(built, text), text).toEqual(buildObjectList(ENTRIES, { ...opts, search: text }));
	});
});

describe('the rows of a list', () => {
	// Every row made at once, in order: what the rows worked out one at a time must give.
	function allRows(list: ObjectList, collapsed: Record<string, boolean>, expandedSystem: Record<string, boolean>): ListRow[] {
		const out: ListRow[] = [];
		for (const g of list.groups) {
			if (list.groupedBy) out.push({ kind: 'group', id: g.id, label: g.label, count: g.items.length });
			if (!list.groupedBy || !collapsed[g.id]) for (const e of g.items) out.push({ kind: 'item', entry: e, key: keyOf(e), system: false });
		}
		if (list.system.length) {
			out.push({ kind: 'divider' });
			for (const s of list.system) {
				out.push({ kind: 'system', schema: s.schema, count: s.items.length });
				if (expandedSystem[s.schema]) for (const e of s.items) out.push({ kind: 'item', entry: e, key: keyOf(e), system: true });
			}
		}
		return out;
	}

	it.each([
		['grouped', {}, {}, {}],
		['one flat group', { grouped: false }, {}, {}],
		['a group closed', {}, { views: true }, {}],
		['every group closed', {}, { tables: true, views: true, functions: true }, {}],
		['system schemas, one open', { showSystem: true }, {}, { information_schema: true }],
		['system schemas, all open, a group closed', { showSystem: true }, { tables: true }, { information_schema: true, pg_catalog: true }],
		['nothing listed', { search: 'zzz' }, {}, {}]
	])('%s', (_what, options, collapsed, expandedSystem) => {
		const list = buildObjectList(ENTRIES, { ...base, ...options });
		const rows = listRows(list, { collapsed, expandedSystem });
		const expected = allRows(list, collapsed, expandedSystem);
		expect(rows.length).toBe(expected.length);
		expect(Array.from({ length: rows.length }, (_, i) => rows.at(i))).toEqual(expected);
		expected.forEach((r, i) => {
			if (r.kind === 'item') expect(rows.indexOfKey(r.key)).toBe(i);
		});
		expect(rows.indexOfKey(objectKey(t('absent')))).toBe(-1);
		expect(() => rows.at(expected.length)).toThrow(RangeError);
	});
});

describe('the rows drawn of a long list', () => {
	it.each([
		// count, scrollTop, viewport -> first, size (rows of 28 px, 8 more each side)
		[10000, 0, 600, 0, 39],
		[10000, 28 * 500 + 5, 600, 492, 39],
		[10000, 28 * 10000, 600, 10000 - 39, 39], // past the end: the window stops at the last row
		[20, 0, 600, 0, 20],
		[10000, -50, 0, 0, 17] // a list not laid out yet
	])('%i rows at %i px in %i px', (count, top, viewport, first, size) => {
		expect(rowWindow(count, top, viewport, 28, 8)).toEqual({ first, size });
	});

	it('keeps a slot on its row while the row stays drawn and hands out only the new rows', () => {
		const before = slotRows({ first: 100, size: 39 });
		const after = slotRows({ first: 105, size: 39 });
		expect([...after].sort((a, b) => a - b)).toEqual(Array.from({ length: 39 }, (_, i) => 105 + i));
		const moved = after.filter((r, slot) => r !== before[slot]);
		expect(moved.sort((a, b) => a - b)).toEqual([139, 140, 141, 142, 143]);
		// A short list is drawn in order.
		expect(slotRows({ first: 0, size: 5 })).toEqual([0, 1, 2, 3, 4]);
	});
});
