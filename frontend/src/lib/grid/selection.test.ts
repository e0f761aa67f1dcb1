import { describe, expect, it } from 'vitest';
import { copyText } from './grid-model';
import {
	clickCell,
	clickRow,
	EMPTY_SELECTION,
	extendTo,
	isCellSelected,
	prune,
	selectAll,
	selectedRowIds,
	selectionText,
	type GridSelection
} from './selection';

// Rows named by their key, as the table view names them.
const ids = ['id=1', 'id=2', 'id=3', 'id=4', 'id=5'];
const fields = ['id', 'name', 'amount'];

describe('the selection follows rows by key, never by position', () => {
	// Each case: select on the first order, the rows change, what Delete would act on.
	it.each<[string, (s: GridSelection) => GridSelection, string[], string[]]>([
		['one row, then sorted descending', (s) => clickRow(s, ids, 0), [...ids].reverse(), ['id=1']],
		['one row, then filtered away', (s) => clickRow(s, ids, 0), ['id=2', 'id=3'], []],
		['one row, then the next page', (s) => clickRow(s, ids, 1), ['id=6', 'id=7'], []],
		['Shift range of three, then sorted', (s) => clickRow(clickRow(s, ids, 1), ids, 3, { shift: true }), ['id=5', 'id=4', 'id=3', 'id=2', 'id=1'], ['id=4', 'id=3', 'id=2']],
		['Ctrl toggles apart rows, then filtered to some', (s) => clickRow(clickRow(s, ids, 0), ids, 4, { toggle: true }), ['id=5', 'id=3'], ['id=5']],
		['a cell, then sorted', (s) => clickCell(s, ids, fields, 2, 1), ['id=3', 'id=1'], ['id=3']]
	])('%s', (_, gesture, after, expected) => {
		const before = gesture(EMPTY_SELECTION);
		const kept = prune(before, after);
		expect(selectedRowIds(kept, after)).toEqual(expected);
	});

	it('a Shift range is taken over the rows as shown when it is made', () => {
		const sorted = ['id=5', 'id=4', 'id=3', 'id=2', 'id=1'];
		const s = clickRow(clickRow(EMPTY_SELECTION, sorted, 0), sorted, 2, { shift: true });
		expect(selectedRowIds(s, ids)).toEqual(['id=3', 'id=4', 'id=5']);
	});

	it('Ctrl toggles a row off again; a plain click replaces the selection', () => {
		let s = clickRow(EMPTY_SELECTION, ids, 0);
		s = clickRow(s, ids, 2, { toggle: true });
		s = clickRow(s, ids, 0, { toggle: true });
		expect(selectedRowIds(s, ids)).toEqual(['id=3']);
		expect(selectedRowIds(clickRow(s, ids, 4), ids)).toEqual(['id=5']);
	});

	it('a pruned anchor is forgotten: Shift then starts afresh', () => {
		const s = prune(clickRow(EMPTY_SELECTION, ids, 0), ['id=2', 'id=3']);
		expect(s.anchor).toBeNull();
		expect(selectedRowIds(clickRow(s, ['id=2', 'id=3'], 1, { shift: true }), ['id=2', 'id=3'])).toEqual(['id=3']);
	});
});

describe('cell ranges', () => {
	it('Shift-click and drag select the rectangle from the anchor', () => {
		const anchor = clickCell(EMPTY_SELECTION, ids, fields, 1, 0);
		const s = extendTo(anchor, ids, fields, 3, 1);
		expect(isCellSelected(s, 'id=2', 'id')).toBe(true);
		expect(isCellSelected(s, 'id=4', 'name')).toBe(true);
		expect(isCellSelected(s, 'id=4', 'amount')).toBe(false);
		expect(isCellSelected(s, 'id=1', 'id')).toBe(false);
		// Moving back shrinks it; the anchor stays.
		const back = extendTo(s, ids, fields, 1, 1);
		expect(selectedRowIds(back, ids)).toEqual(['id=2']);
		expect(clickCell(anchor, ids, fields, 3, 1, { shift: true })).toEqual(s);
	});

	it('Mod+A selects every cell of every row', () => {
		const s = selectAll(ids, fields);
		expect(selectedRowIds(s, ids)).toEqual(ids);
		expect(fields.every((f) => isCellSelected(s, 'id=5', f))).toBe(true);
		expect(selectedRowIds(selectAll([], fields), [])).toEqual([]);
	});
});

describe('copying the selection', () => {
	const columns = fields.map((f) => ({ field: f, header: f }));
	const data = [
		[1, 'a\tb', null],
		[2, 'two', 2.5],
		[3, 'three', 3]
	];
	const value = (r: number, c: number) => data[r]?.[c];
	const rows = ['id=1', 'id=2', 'id=3'];
	it.each<[string, GridSelection, string]>([
		['one cell: the bare value', clickCell(EMPTY_SELECTION, rows, fields, 1, 1), 'two'],
		['a null cell copies as NULL', clickCell(EMPTY_SELECTION, rows, fields, 0, 2), 'NULL'],
		['whole rows: header and tab-separated lines', clickRow(clickRow(EMPTY_SELECTION, rows, 1), rows, 2, { shift: true }), 'id\tname\tamount\n2\ttwo\t2.5\n3\tthree\t3'],
		['a tab in a value is quoted, a lone cell is bare', clickRow(EMPTY_SELECTION, rows, 0), 'id\tname\tamount\n1\t"a\tb"\tNULL'],
		['one cell holding a tab: the bare value', clickCell(EMPTY_SELECTION, rows, fields, 0, 1), 'a\tb'],
		[
			'toggled cells: the range of their columns, the rest left empty',
			clickCell(clickCell(EMPTY_SELECTION, rows, fields, 1, 0), rows, fields, 2, 2, { toggle: true }),
			'id\tname\tamount\n2\t\t\n\t\t3'
		]
	])('%s', (_, s, expected) => {
		expect(selectionText(s, rows, columns, value, copyText)).toBe(expected);
	});
});
