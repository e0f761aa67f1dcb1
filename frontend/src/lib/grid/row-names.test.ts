import { describe, expect, it } from 'vitest';
import { RowNames } from './row-names';
import { clickRow, prune, selectedRowIds } from './selection';

function page(n: number): unknown[][] {
	return Array.from({ length: n }, (_, i) => [i + 1, `name ${i + 1}`]);
}

function counted() {
	const asked: number[] = [];
	const name = (row: unknown[], index: number) => {
		asked.push(index);
		return `k:${row[0]}`;
	};
	return { asked, name };
}

describe('row ids named when asked for', () => {
	it('names only the rows read, each once, and finds a row by naming those before it', () => {
		const { asked, name } = counted();
		const ids = new RowNames(page(1000), name).view();
		expect(ids.length).toBe(1000);
		expect([ids.at(500), ids.at(501), ids.at(500)]).toEqual(['k:501', 'k:502', 'k:501']);
		expect(asked).toEqual([500, 501]);
		expect([ids.at(-1), ids.at(1000)]).toEqual([undefined, undefined]);
		expect(ids.indexOf('k:3')).toBe(2);
		expect(asked).toEqual([500, 501, 0, 1, 2]);
		// Found again without naming anything, and a missing id names the rest once.
		expect(ids.indexOf('k:3')).toBe(2);
		expect(ids.indexOf('k:none')).toBe(-1);
		expect(ids.indexOf('k:none')).toBe(-1);
		expect(ids.indexOf('k:1000')).toBe(999);
		expect(asked.length).toBe(1000);
		expect(ids.toArray()).toEqual(page(1000).map((row) => `k:${row[0]}`));
	});

	it('keeps the first position of an id given twice, as an array would', () => {
		const rows = [[1], [2], [1]];
		const ids = new RowNames(rows, (row) => `k:${row[0]}`).view();
		expect(ids.indexOf('k:1')).toBe(0);
		expect(ids.toArray().indexOf('k:1')).toBe(0);
	});

	it('a view keeps its length while the page grows, and a later view sees the new rows', () => {
		const { asked, name } = counted();
		const rows = page(3);
		const names = new RowNames(rows, name);
		const first = names.view();
		expect(first.indexOf('k:9')).toBe(-1);
		rows.push(...page(10).slice(3));
		names.grow(rows);
		const later = names.view();
		expect([first.length, first.at(5), first.indexOf('k:9')]).toEqual([3, undefined, -1]);
		expect([later.length, later.at(5), later.indexOf('k:9')]).toEqual([10, 'k:6', 8]);
		// The rows before were not named again.
		expect(asked.filter((i) => i < 3)).toEqual([0, 1, 2]);
	});

	it('rows added in this session follow the page', () => {
		const ids = new RowNames(page(2), (row) => `k:${row[0]}`).view().followedBy(['new_1', 'new_2']);
		expect(ids.length).toBe(4);
		expect([ids.at(1), ids.at(2), ids.at(3), ids.at(4)]).toEqual(['k:2', 'new_1', 'new_2', undefined]);
		expect([ids.indexOf('new_2'), ids.indexOf('k:1'), ids.includes('new_3')]).toEqual([3, 0, false]);
	});

	it('a selection over a growing page is kept without naming the new rows', () => {
		const { asked, name } = counted();
		const rows = page(100);
		const names = new RowNames(rows, name);
		const selection = clickRow({ rows: new Set(), cells: new Map(), anchor: null, active: null }, names.view(), 4);
		expect(asked.length).toBe(1);
		rows.push(...page(100_000).slice(100));
		names.grow(rows);
		const grown = names.view();
		expect(prune(selection, grown)).toBe(selection);
		expect(selectedRowIds(selection, grown)).toEqual(['k:5']);
		expect(asked.length).toBeLessThan(10);
	});
});
