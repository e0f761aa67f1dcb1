import { describe, expect, it } from 'vitest';
import {
	appliedHidden,
	copyColumn,
	customKeyError,
	editableCells,
	headerMenuItems,
	searchColumns,
	visibleColumnIndexes,
	withColumnHidden
} from './column-menu';
import { toGridData, type GridColumn } from './grid-model';

const cols = (...names: string[]): GridColumn[] => toGridData({ columns: names.map((name) => ({ name, type: 'text' })), rows: [] }).columns;

describe('header menu', () => {
	const ids = (items: ReturnType<typeof headerMenuItems>) => items.map((i) => (i.separator ? '|' : `${i.id}${i.disabled ? '!' : ''}`));
	const all = { copy: true, sort: true, filter: true, hide: true, distinct: true };
	it.each([
		['unsorted', { column: null, direction: 'asc' as const }, ['sort-asc', 'sort-desc']],
		['sorted by another column', { column: 'b', direction: 'desc' as const }, ['sort-asc', 'sort-desc']],
		['ascending here', { column: 'a', direction: 'asc' as const }, ['sort-asc!', 'sort-desc', 'sort-none']],
		['descending here', { column: 'a', direction: 'desc' as const }, ['sort-asc', 'sort-desc!', 'sort-none']]
	])('%s: the sort entries', (_what, sort, expected) => {
		expect(ids(headerMenuItems('a', sort, all))).toEqual(['copy-name', 'copy-values', 'copy-as', '|', ...expected, '|', 'filter', 'hide', 'distinct']);
	});
	it('leaves out the groups the host does not offer, with no stray separators', () => {
		expect(ids(headerMenuItems('a', { column: null, direction: 'asc' }, { sort: true, hide: true }))).toEqual(['sort-asc', 'sort-desc', '|', 'hide']);
		expect(headerMenuItems('a', { column: null, direction: 'asc' }, {})).toEqual([]);
	});
});

describe('copying a column', () => {
	const [c] = cols('note');
	const values = ['a|b', null, { x: 1 }, 'line one\nline two'];
	it.each([
		['value', 'a|b\nNULL\n{"x":1}\nline one\nline two'],
		['tsv', 'note\na|b\nNULL\n"{""x"":1}"\n"line one\nline two"'],
		['markdown', '| note |\n| --- |\n| a\\|b |\n| NULL |\n| {"x":1} |\n| line one\nline two |']
	] as const)('%s', (format, text) => {
		expect(copyColumn(c!, values, format)).toBe(text);
	});
	it('JSON keeps null and objects as values, not texts', () => {
		expect(JSON.parse(copyColumn(c!, values, 'json'))).toEqual(['a|b', null, { x: 1 }, 'line one\nline two']);
	});
});

describe('hidden columns', () => {
	const columns = cols('id', 'name', 'note');
	it('the grid is given the columns not hidden, in column order', () => {
		expect(visibleColumnIndexes(columns, [])).toEqual([0, 1, 2]);
		expect(visibleColumnIndexes(columns, ['note', 'id', 'gone'])).toEqual([1]);
	});
	it('hiding twice lists a column once; showing removes it', () => {
		expect(withColumnHidden(withColumnHidden(['x'], 'id', true), 'id', true)).toEqual(['x', 'id']);
		expect(withColumnHidden(['x', 'id'], 'id', false)).toEqual(['x']);
	});
	it('the dialog keeps hidden names the page does not have and applies its switches', () => {
		expect(appliedHidden(['gone', 'id'], columns, { id: true, name: false, note: true })).toEqual(['gone', 'name']);
	});
	it('searches header and field, any case', () => {
		expect(searchColumns(columns, ' NA ').map((c) => c.field)).toEqual(['name']);
		expect(searchColumns(columns, 'zzz')).toEqual([]);
	});
});

describe('multi-cell actions', () => {
	const columns = cols('id', 'name', 'note');
	columns[0]!.editable = false;
	it('skip read-only columns, deleted rows and repeats', () => {
		const cells = [
			{ rowId: 'r1', field: 'id' },
			{ rowId: 'r1', field: 'name' },
			{ rowId: 'r1', field: 'name' },
			{ rowId: 'r2', field: 'note' },
			{ rowId: 'r3', field: 'note' }
		];
		expect(editableCells(cells, columns, (id) => id === 'r3')).toEqual([
			{ rowId: 'r1', field: 'name' },
			{ rowId: 'r2', field: 'note' }
		]);
	});
});

describe('document keys typed by the user', () => {
	it.each([
		['address.city', null],
		['  tags ', null],
		['', 'Enter a field name.'],
		['a..b', 'A path has no empty parts (a.b.c).'],
		['.a', 'A path has no empty parts (a.b.c).'],
		['$where', 'A field name cannot start with "$".'],
		['a.$ne', 'A field name cannot start with "$".']
	])('%j', (text, error) => {
		expect(customKeyError(text)).toBe(error);
	});
});
