import { describe, expect, it } from 'vitest';
import {
	alignsRight,
	cellText,
	columnWidth,
	compareCells,
	copyRows,
	editorText,
	figureKind,
	figureKinds,
	figureText,
	nextSort,
	rowToneClasses,
	MAX_SCROLL_HEIGHT,
	rowScroll,
	rowWindow,
	firstDrawSlots,
	reservedRows,
	RESERVE_FROM,
	sampleRows,
	selectionFigures,
	sortedOrder,
	toGridData
} from './grid-model';

describe('result pages become grid data', () => {
	it('keeps null as null and types as they came; shows NULL only as text', () => {
		const grid = toGridData({ columns: [{ name: 'a', type: 'int4' }, { name: 'b', type: 'bool' }], rows: [[null, true], [1, false]] });
		expect(grid.rows[0]).toEqual([null, true]);
		expect(cellText(grid.rows[0]![0])).toBe('NULL');
		expect(editorText(null)).toBe('');
		expect(grid.columns[1]!.enumValues).toEqual(['true', 'false']);
	});
	it('object rows take their columns from the first row', () => {
		const grid = toGridData({ rows: [{ _id: { $oid: 'abc' }, n: 1, tags: ['x'] }] });
		expect(grid.columns.map((c) => [c.field, c.type])).toEqual([['_id', 'object'], ['n', 'number'], ['tags', 'object']]);
		expect(cellText(grid.rows[0]![0])).toBe('abc');
		expect(cellText(grid.rows[0]![2])).toBe('["x"]');
	});
	it('editability: readonly columns are not editable; no editability leaves it unset', () => {
		const grid = toGridData({ columns: [{ name: 'a', editability: 'readonly' }, { name: 'b', editability: 'native' }, { name: 'c' }], rows: [] });
		expect(grid.columns.map((c) => c.editable)).toEqual([false, true, undefined]);
	});
	it.each([
		['negative zero keeps its sign', -0, '-0'],
		['NaN and the infinities arrive as text and show as sent', 'NaN', 'NaN'],
		['-Infinity', '-Infinity', '-Infinity'],
		['zero', 0, '0']
	])('shows %s', (_what, value, text) => {
		expect(cellText(value)).toBe(text);
		expect(editorText(value)).toBe(text);
	});
	it('cuts cell text at 200 characters', () => {
		expect(cellText('x'.repeat(250))).toBe(`${'x'.repeat(200)}…`);
	});
});

describe('widths', () => {
	const col = (field: string, type = 'text') => toGridData({ columns: [{ name: field, type }], rows: [] }).columns[0]!;
	it.each([
		[col('flag', 'boolean'), 80],
		[col('born', 'date'), 120],
		[col('at', 'timestamp with time zone'), 180],
		[col('id', 'integer'), 220],
		[col('user_id', 'integer'), 120]
	])('fixed width for %o', (column, width) => {
		expect(columnWidth(column, 0, [])).toBe(width);
	});
	it('samples five rows, clamps to 50..400 and keeps a hand-set width', () => {
		expect(sampleRows([1, 2, 3, 4, 5, 6, 7, 8, 9])).toEqual([1, 3, 5, 7, 9]);
		expect(columnWidth(col('note'), 0, [['x'.repeat(500)]])).toBe(400);
		expect(columnWidth(col('note'), 0, [['x'.repeat(500)]], 90)).toBe(90);
	});
});

describe('sorting a page', () => {
	it('numbers numerically, big integers exactly, nulls last both ways', () => {
		expect(compareCells('10', '9')).toBeGreaterThan(0);
		expect(compareCells('9007199254740993', '9007199254740992')).toBeGreaterThan(0);
		expect(compareCells('b', 'a')).toBeGreaterThan(0);
		const rows = [[null], [3], [1], [null], [2]];
		expect(sortedOrder(rows, 0, 'asc')).toEqual([2, 4, 1, 0, 3]);
		expect(sortedOrder(rows, 0, 'desc')).toEqual([1, 4, 2, 0, 3]);
	});
	it('header clicks cycle ascending, descending, unsorted', () => {
		let s = { column: null as string | null, direction: 'asc' as 'asc' | 'desc' };
		s = nextSort(s, 'a');
		expect(s).toEqual({ column: 'a', direction: 'asc' });
		s = nextSort(s, 'a');
		expect(s).toEqual({ column: 'a', direction: 'desc' });
		expect(nextSort(s, 'a')).toEqual({ column: null, direction: 'asc' });
		expect(nextSort(s, 'b')).toEqual({ column: 'b', direction: 'asc' });
	});
});

describe('copy and figures', () => {
	const grid = toGridData({ columns: [{ name: 'a' }, { name: 'b' }], rows: [[1, null], ['x|y', 2]] });
	it.each([
		['tsv', 'a\tb\n1\tNULL\nx|y\t2'],
		['markdown', '| a | b |\n| --- | --- |\n| 1 | NULL |\n| x\\|y | 2 |']
	] as const)('%s', (format, text) => {
		expect(copyRows(grid.columns, grid.rows, format)).toBe(text);
	});
	it('json keeps null', () => {
		expect(JSON.parse(copyRows(grid.columns, grid.rows.slice(0, 1), 'json'))).toEqual({ a: 1, b: null });
	});
	it('selection figures over numbers only', () => {
		expect(selectionFigures([1, '2', null, 'x', 3])).toEqual({ count: 5, numeric: 3, sum: 6, average: 2, min: 1, max: 3 });
	});
});

describe('rowScroll', () => {
	const VIEW = 456;
	it('leaves a list that fits as it is', () => {
		const s = rowScroll(24 * 10_001, VIEW);
		expect(s.contentHeight).toBe(24 * 10_001);
		expect(s.rowsTop(12_345)).toBe(12_345);
		expect(s.scrollTopFor(12_345)).toBe(12_345);
	});

	it.each([
		// rows (a header row above them): from just over the limit to ten million
		[MAX_SCROLL_HEIGHT / 24],
		[2_000_000],
		[10_000_000]
	])('draws %i rows in the limit, their first and last rows reachable', (rows) => {
		const height = 24 * (rows + 1);
		const s = rowScroll(height, VIEW);
		expect(s.contentHeight).toBe(MAX_SCROLL_HEIGHT);
		const end = s.contentHeight - VIEW; // the furthest the view scrolls
		expect(s.rowsTop(0)).toBe(0);
		expect(s.rowsTop(end)).toBeCloseTo(height - VIEW, 6);
		// Scrolled to the end, the last row is drawn at the content's bottom.
		const lastTop = rows * 24 + (end - s.rowsTop(end));
		expect(lastTop + 24).toBeCloseTo(s.contentHeight, 6);
		// A row's place and back again.
		const middle = 24 * Math.floor(rows / 2);
		expect(s.rowsTop(s.scrollTopFor(middle))).toBeCloseTo(middle, 6);
		// Between two scroll pixels the rows move by less than a row.
		expect(s.rowsTop(1)).toBeLessThan(24);
	});

	it('a view taller than the limit does not divide by nothing', () => {
		const s = rowScroll(MAX_SCROLL_HEIGHT * 2, MAX_SCROLL_HEIGHT + 10);
		expect(Number.isFinite(s.rowsTop(5))).toBe(true);
	});
});

describe('rowWindow', () => {
	it.each([
		// rows, scrollTop, first, window size
		[10_000, 0, 0, 30],
		[10_000, 24 * 100, 95, 30],
		[10_000, 24 * 9_990, 9_970, 30], // clamped at the end: still a full window
		[12, 0, 0, 12], // fewer rows than the window
		[0, 0, 0, 0]
	])('%i rows scrolled to %i start at %i with %i slots', (rows, top, first, size) => {
		const w = rowWindow(rows, top, 456, 24, 5);
		expect(w.first).toBe(first);
		expect(w.slots).toHaveLength(size);
		// Each row of the window exactly once, each in its own slot.
		expect([...w.slots].sort((a, b) => a - b)).toEqual(Array.from({ length: size }, (_, i) => first + i));
		w.slots.forEach((r, slot) => expect(r % size).toBe(slot));
	});

	it('keeps a row that stays in view in the same slot', () => {
		const before = rowWindow(10_000, 24 * 100, 456, 24, 5).slots;
		const after = rowWindow(10_000, 24 * 120, 456, 24, 5).slots;
		const kept = before.filter((r, slot) => after[slot] === r);
		expect(kept).toEqual(before.filter((r) => after.includes(r)));
		expect(kept.length).toBeGreaterThan(0);
	});
});

describe('firstDrawSlots', () => {
	it('at the top of the rows each step keeps the slots drawn before and adds the next rows', () => {
		const { first, slots } = rowWindow(10_000, 0, 456, 24, 5);
		let before: readonly number[] = [];
		for (const allowed of [10, 20, 30]) {
			const drawn = firstDrawSlots(slots, first, allowed);
			expect(drawn).toEqual(Array.from({ length: Math.min(allowed, slots.length) }, (_, i) => i));
			// An unkeyed list keeps the elements of the rows it drew: same row, same position.
			before.forEach((r, i) => expect(drawn[i]).toBe(r));
			before = drawn;
		}
		expect(before).toBe(slots);
	});

	it.each([
		// scrollTop, allowed: the top rows of a scrolled window, whatever slots they sit in
		[24 * 100, 10],
		[24 * 9_990, 12]
	])('scrolled to %i, %i rows are the window top', (top, allowed) => {
		const { first, slots } = rowWindow(10_000, top, 456, 24, 5);
		const drawn = firstDrawSlots(slots, first, allowed);
		expect([...drawn].sort((a, b) => a - b)).toEqual(Array.from({ length: allowed }, (_, i) => first + i));
	});
});

describe('reservedRows: the height of a list whose rows still arrive', () => {
	it.each([
		// count, reserved before, growing, most rows, expected
		[50_000, 0, false, 1_000_000, 50_000], // whole: the rows alone
		[50_000, 1_000_000, false, 1_000_000, 50_000], // ended (or cancelled, or failed) inside its reserve: shrinks to its rows
		[RESERVE_FROM - 1, 0, true, 1_000_000, RESERVE_FROM - 1], // a short list's scroll bar never shows room it may not need
		[RESERVE_FROM, 0, true, 1_000_000, 1_000_000], // the page's size, once
		[600_000, 1_000_000, true, 1_000_000, 1_000_000],
		[400_000, 1_000_000, true, 500_000, 500_000], // a reserve past the most is made again
		[5_000, 0, true, Infinity, 10_000], // no most known: doubled as the rows outgrow it
		[6_000, 10_000, true, Infinity, 10_000],
		[10_001, 10_000, true, Infinity, 20_002]
	])('%i rows, %i reserved, growing %s, at most %s: %i', (count, reserved, growing, most, expected) => {
		expect(reservedRows(count, reserved, growing, most)).toBe(expected);
	});

	it.each([
		// most rows, the most heights the stream may set
		[1_000_000, 2], // its first short rows, then the page's size
		[Infinity, 2 + Math.ceil(Math.log2(1_000_000 / RESERVE_FROM))]
	])('a stream of a million rows, at most %s, never below its rows, a few heights, and it ends at its rows', (most, heightsAtMost) => {
		let reserved = 0;
		const heights = new Set<number>();
		for (let count = 125; count < 1_000_000; count = Math.min(1_000_000, count + 17_000)) {
			reserved = reservedRows(count, reserved, true, most);
			expect(reserved).toBeGreaterThanOrEqual(count);
			expect(reserved).toBeLessThanOrEqual(most);
			heights.add(reserved);
		}
		expect(heights.size).toBeLessThanOrEqual(heightsAtMost);
		expect(reservedRows(723_456, reserved, false, most)).toBe(723_456);
	});
});

describe('row colours: exactly one background, in order selection > deleted > new > stripe', () => {
	const backgrounds = (cls: string) => cls.split(' ').filter((c) => c.startsWith('bg-'));
	it.each([
		[1, { selected: false, added: true, deleted: false }, 'bg-[var(--row-new)]'],
		[0, { selected: false, added: true, deleted: false }, 'bg-[var(--row-new)]'],
		[1, { selected: false, added: false, deleted: true }, 'bg-[var(--row-deleted)]'],
		[3, { selected: false, added: true, deleted: true }, 'bg-[var(--row-deleted)]'],
		[1, { selected: true, added: true, deleted: false }, 'bg-[var(--selection)]'],
		[1, { selected: false, added: false, deleted: false }, 'bg-[var(--subtle)]'],
		[2, { selected: false, added: false, deleted: false }, 'bg-background']
	])('row %i %o', (index, state, background) => {
		const cls = rowToneClasses(index, state);
		expect(backgrounds(cls)).toEqual([background]);
		if (state.deleted) expect(cls).toContain('line-through');
	});
});

describe('numbers align by the column type', () => {
	const col = (type: string) => toGridData({ columns: [{ name: 'n', type }], rows: [] }).columns[0]!;
	it.each([
		['INTEGER', [1, '2', 3.5], true],
		['REAL', ['7', 7.25], true],
		['numeric(12,4)', ['1.5000', '2.0000'], true],
		['bigint', ['9007199254740993'], true],
		['int8', [], true],
		['double precision', ['NaN', 1], true],
		['text', [1, 2], false],
		['varchar(20)', ['12'], false],
		['interval', ['1 day'], false],
		['point', [], false],
		// no type from the engine: the values decide, all of them
		['', [1, 2.5, null], true],
		['', [1, 'x'], false]
	])('%s %j → right %s', (type, samples, right) => {
		expect(alignsRight(col(type), samples)).toBe(right);
	});
});

describe('selection figures as shown', () => {
	it.each([
		[[1, '2', 3.25, null, 'x'], 'Sum', '6.25'],
		[[1, 2, 4], 'Average', '2.33'],
		[[0.1234567891, 2], 'Min', '0.123457'],
		[['a', 'b'], 'Count', '2']
	] as const)('%j %s', (values, kind, text) => {
		const figures = selectionFigures([...values]);
		expect(figureText(figures, kind)).toBe(text);
	});
	it('Sum by default with numbers, Count without; numeric kinds only offered with numbers', () => {
		expect(figureKind(selectionFigures([1, 2]), null)).toBe('Sum');
		expect(figureKind(selectionFigures(['a']), 'Max')).toBe('Count');
		expect(figureKinds(selectionFigures(['a']))).toEqual(['Count']);
		expect(figureText(selectionFigures(['a']), 'Min')).toBe('-');
	});
});
