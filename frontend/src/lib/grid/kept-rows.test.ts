import { describe, expect, it } from 'vitest';
import { cellText, copyText } from './grid-model';
import { KeptRowNames } from './kept-names';
import { isLargeValue, type LargeValue } from './large-value';
import { BLOCK_ROWS, KeptRows, MAX_BLOCKS, PositionIds, type ReadRows } from './kept-rows.svelte';
import { clickCell, clickRow, EMPTY_SELECTION, extendTo, prune, selectedPositions, selectedRowIds, selectionText } from './selection';

/** A core that has read `state.total` rows [i, "r" + i] so far; records every read. */
function fakeCore(total: number) {
	const reads: Array<[number, number]> = [];
	const state = { total };
	const read: ReadRows = async (_id, offset, count) => {
		reads.push([offset, count]);
		const rows: unknown[][] = [];
		for (let i = offset; i < Math.min(state.total, offset + count); i++) rows.push([i, i % 5 === 0 ? null : `r${i}`]);
		return { rows, offset, total: state.total };
	};
	let closed = 0;
	return { reads, read, state, close: async () => void closed++, closedCount: () => closed };
}

const settle = () => new Promise((resolve) => setTimeout(resolve, 0));

describe('kept rows read the window the grid shows', () => {
	it('reads a missing block once, then answers from it; keeps at most MAX_BLOCKS', async () => {
		const core = fakeCore(10_000_000);
		const rows = new KeptRows('r1', core);
		rows.grow(10_000_000);
		expect(rows.cell(9_000_000, 1)).toBeUndefined();
		expect(rows.cell(9_000_001, 1)).toBeUndefined();
		await settle();
		expect(core.reads).toEqual([[9_000_000, BLOCK_ROWS]]);
		expect(rows.cell(9_000_001, 1)).toBe('r9000001');
		expect(rows.cell(9_000_000, 1)).toBeNull(); // null stays null, not "" or "NULL"
		for (let b = 0; b < MAX_BLOCKS + 10; b++) rows.row(b * BLOCK_ROWS);
		await settle();
		expect(rows.heldBlocks).toBe(MAX_BLOCKS);
	});

	it('a block read while the answer grew is read again once it has grown, its rows shown meanwhile', async () => {
		const core = fakeCore(50);
		const rows = new KeptRows('r2', core);
		rows.grow(50);
		rows.prefetch(0);
		await settle();
		expect(rows.row(49)).toEqual([49, 'r49']);
		core.state.total = 300;
		rows.grow(300);
		// The rows read stay on screen; only those past them wait for the read.
		expect(rows.row(10)).toEqual([10, null]);
		expect(rows.row(121)).toBeUndefined();
		expect(rows.row(49)).toEqual([49, 'r49']);
		await settle();
		expect(rows.row(121)).toEqual([121, 'r121']);
		rows.prefetch(5);
		await settle();
		expect(core.reads).toEqual([
			[0, BLOCK_ROWS],
			[0, BLOCK_ROWS]
		]);
	});

	it('a range is read in parts, and closing lets go here and in the core once', async () => {
		const core = fakeCore(100_000);
		const rows = new KeptRows('r3', core);
		rows.grow(100_000);
		const got = await rows.range(10, 45_010);
		expect(got.length).toBe(45_000);
		expect(got[0]).toEqual([10, null]);
		expect(got[44_999]).toEqual([45_009, 'r45009']);
		rows.close();
		rows.close();
		await settle();
		expect(core.closedCount()).toBe(1);
		expect(rows.row(0)).toBeUndefined();
	});
});

describe('a selection over computed position ids', () => {
	const ids = new PositionIds(10_000_000);
	const fields = ['n', 'label'];

	it('names rows by position without holding them', () => {
		expect([ids.at(0), ids.at(9_999_999), ids.at(10_000_000), ids.at(-1)]).toEqual(['0', '9999999', undefined, undefined]);
		expect([ids.indexOf('42'), ids.indexOf('042'), ids.indexOf('10000000'), ids.indexOf('x')]).toEqual([42, -1, -1, -1]);
	});

	it('ranges, toggles and copies near the end of ten million rows', () => {
		let s = clickRow(EMPTY_SELECTION, ids, 9_999_990);
		s = clickRow(s, ids, 9_999_992, { shift: true });
		expect(selectedRowIds(s, ids)).toEqual(['9999990', '9999991', '9999992']);
		s = clickCell(EMPTY_SELECTION, ids, fields, 9_999_998, 0);
		s = extendTo(s, ids, fields, 9_999_999, 1);
		expect(selectedPositions(s, ids, fields)).toEqual([
			[9_999_998, 0],
			[9_999_998, 1],
			[9_999_999, 0],
			[9_999_999, 1]
		]);
		const value = (r: number, c: number) => (c === 0 ? r : r === 9_999_999 ? null : 'x');
		expect(selectionText(s, ids, fields.map((f) => ({ field: f, header: f })), value, copyText)).toBe('n\tlabel\n9999998\tx\n9999999\tNULL');
		// A shorter answer (a new run) forgets what it no longer has.
		expect(selectedRowIds(prune(s, new PositionIds(9_999_999)), new PositionIds(9_999_999))).toEqual(['9999998']);
	});
});

describe('long values of kept rows', () => {
	// A core whose row 3 holds a text too long for the grid, given as its first characters.
	const whole = 'é'.repeat(3000);
	function coreWithLongCell() {
		const cellReads: number[] = [];
		const read: ReadRows = async (_id, offset, count, asWhole) => {
			const rows: unknown[][] = [];
			for (let i = offset; i < Math.min(5, offset + count); i++) rows.push([i, i === 3 ? (asWhole ? whole : whole.slice(0, 256)) : `r${i}`]);
			return { rows, offset, total: 5, cut: asWhole || offset > 3 ? [] : [{ row: 3, column: 1, bytes: 6000, text: true }] };
		};
		const readCell = async (_id: string, _row: number, _column: number, from: number) => {
			cellReads.push(from);
			// The whole text in pieces of 1,000 characters, as the core cuts it.
			const at = from === 0 ? 0 : from;
			const text = whole.slice(at, at + 1000);
			return { text, next: at + 1000 < whole.length ? at + 1000 : null, bytes: 6000, string: true };
		};
		return { read, readCell, cellReads };
	}

	it('a cut cell is a large value that shows its preview and reads its whole text in pieces', async () => {
		const core = coreWithLongCell();
		const rows = new KeptRows('long', { read: core.read, readCell: core.readCell });
		rows.grow(5);
		rows.row(0);
		await settle();
		const cell = rows.cell(3, 1);
		expect(isLargeValue(cell)).toBe(true);
		const large = cell as LargeValue;
		expect([large.preview.length, large.bytes, large.isText]).toEqual([256, 6000, true]);
		expect(cellText(large)).toBe(`${whole.slice(0, 200)}…`);
		expect(await large.whole()).toBe(whole);
		expect(core.cellReads).toEqual([0, 1000, 2000]);
		// A copy of a range reads every value whole.
		expect((await rows.range(2, 5)).map((r) => r[1])).toEqual(['r2', whole, 'r4']);
	});

	it('the rows an action touches come whole, those not in the page read from the core', async () => {
		const core = coreWithLongCell();
		const rows = new KeptRows('long2', { read: core.read, readCell: core.readCell });
		rows.grow(5);
		rows.seed({ rows: [[0, 'r0'], [1, 'r1']], offset: 0, total: 5 });
		expect(rows.has(1)).toBe(true);
		const got = await rows.rowsAt([1, 3, 4, 7]);
		expect([...got.keys()].sort()).toEqual([1, 3, 4]);
		expect(got.get(3)).toEqual([3, whole]);
	});
});

describe('kept rows named by their key', () => {
	it('names a row by its key once read, by its position before, and finds what it named', async () => {
		const core = fakeCore(1000);
		const rows = new KeptRows('names', core);
		rows.grow(1000);
		const positions = {
			name: (i: number) => `pos:1:${i}`,
			index: (id: string) => (/^pos:1:(\d+)$/.test(id) ? Number(id.slice(6)) : -1)
		};
		const names = new KeptRowNames(rows, (row) => `k${row[0]}`, positions);
		const ids = names.view(['new_1']);
		expect([ids.length, ids.at(5), ids.at(1000)]).toEqual([1001, 'pos:1:5', 'new_1']);
		rows.row(5);
		await settle();
		expect(ids.at(5)).toBe('k5');
		// Found among the rows named so far; a row not read yet by its position's name.
		expect([ids.indexOf('k5'), ids.indexOf('k6'), ids.indexOf('pos:1:500'), ids.indexOf('pos:1:5'), ids.indexOf('new_1')]).toEqual([5, -1, 500, -1, 1000]);
		// A row read by an action, not in the page: named from it.
		expect(names.nameFrom(700, [700, 'x'])).toBe('k700');
		expect(ids.indexOf('k700')).toBe(700);
		// Without a key every row is named by its position.
		const unkeyed = new KeptRowNames(rows, null, positions).view();
		expect([unkeyed.at(5), unkeyed.indexOf('pos:1:999'), unkeyed.indexOf('pos:1:1000')]).toEqual(['pos:1:5', 999, -1]);
	});

	it('a row whose key the page holds only in part keeps its position, the same when it is read whole', async () => {
		const core = fakeCore(10);
		const rows = new KeptRows('cut-keys', core);
		rows.grow(10);
		const positions = {
			name: (i: number) => `pos:1:${i}`,
			index: (id: string) => (/^pos:1:(\d+)$/.test(id) ? Number(id.slice(6)) : -1)
		};
		// Rows 2 and 3 stand for keys that begin alike: the page holds their start only.
		const names = new KeptRowNames(rows, (row) => (row[0] === 2 || row[0] === 3 ? null : `k${row[0]}`), positions);
		const ids = names.view();
		rows.row(0);
		await settle();
		expect([ids.at(1), ids.at(2), ids.at(3)]).toEqual(['k1', 'pos:1:2', 'pos:1:3']);
		expect([ids.indexOf('pos:1:2'), ids.indexOf('pos:1:3')]).toEqual([2, 3]);
		// Read whole by an action, the row keeps the name the grid gave it.
		expect(names.nameFrom(3, [3, 'whole'])).toBe('pos:1:3');
	});
});
