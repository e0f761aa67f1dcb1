import { describe, expect, it } from 'vitest';
import { copyRows, toGridData, tsvField } from './grid-model';
import { noteCellCopy, noteTableCopy, parseTsv, pastedCells, placePaste, type PastedValue } from './paste';

describe('reading pasted tab-separated text', () => {
	it.each<[string, string, PastedValue[][]]>([
		['one value', 'abc', [['abc']]],
		['rows and columns, one final line break', 'a\tb\n1\t2\n', [['a', 'b'], ['1', '2']]],
		['Windows line breaks', 'a\tb\r\n1\t2\r\n', [['a', 'b'], ['1', '2']]],
		['empty fields stay', '\tx\t', [['', 'x', '']]],
		['bare NULL is SQL NULL, quoted "NULL" the text', 'NULL\t"NULL"\tnull', [[null, 'NULL', 'null']]],
		['quotes hold tabs, line breaks and doubled quotes', '"a\tb"\t"line1\nline2"\t"say ""hi"""', [['a\tb', 'line1\nline2', 'say "hi"']]],
		['a quote inside a bare field is text', 'x"y\t{"a":1}', [['x"y', '{"a":1}']]],
		['an unclosed quote takes the rest', '"open\tand more', [['open\tand more']]],
		['nothing', '', []]
	])('%s', (_, text, expected) => {
		expect(parseTsv(text)).toEqual(expected);
	});

	it('reads back what the grid copies, NULL and text "NULL" apart', () => {
		const values = [null, 'NULL', 'tab\there', 'two\nlines', 'quote "q"', '', 42, { k: 'v' }];
		const grid = toGridData({ columns: values.map((_, i) => ({ name: `c${i}` })), rows: [values] });
		const [header, ...rows] = parseTsv(copyRows(grid.columns, grid.rows, 'tsv'));
		expect(header).toEqual(values.map((_, i) => `c${i}`));
		expect(rows).toEqual([[null, 'NULL', 'tab\there', 'two\nlines', 'quote "q"', '', '42', '{"k":"v"}']]);
		expect(tsvField('NULL')).toBe('"NULL"');
	});

	it("the grid's own last copy pastes back as it was copied", () => {
		// A single cell: the one value, whatever it holds.
		noteCellCopy('first\nsecond', 'first\nsecond');
		expect(pastedCells('first\nsecond')).toEqual([['first\nsecond']]);
		noteCellCopy('NULL', 'NULL');
		expect(pastedCells('NULL')).toEqual([['NULL']]);
		noteCellCopy('NULL', null);
		expect(pastedCells('NULL')).toEqual([[null]]);
		// Rows or a range: the cells without the header line.
		noteTableCopy('a\tb\n1\tNULL');
		expect(pastedCells('a\tb\n1\tNULL')).toEqual([['1', null]]);
		// Other text is read as tab-separated as it stands.
		expect(pastedCells('first\nsecond')).toEqual([['first'], ['second']]);
	});
});

describe('placing pasted cells', () => {
	const size = { rows: 3, cols: 3 };
	it('lays the block from the start, leaving out what runs past the edges', () => {
		const placed = placePaste(
			[
				['a', 'b'],
				['c', 'd']
			],
			{ row: 2, col: 2 },
			size
		);
		expect(placed).toEqual({ cells: [{ row: 2, col: 2, value: 'a' }], outside: 3 });
	});
	it('one value over several selected cells fills each', () => {
		const selected = [
			{ row: 0, col: 1 },
			{ row: 2, col: 0 }
		];
		expect(placePaste([[null]], { row: 0, col: 0 }, size, selected).cells).toEqual([
			{ row: 0, col: 1, value: null },
			{ row: 2, col: 0, value: null }
		]);
	});
	it('a block over a selection starts at the given cell', () => {
		const placed = placePaste([['x', 'y']], { row: 1, col: 0 }, size, [
			{ row: 1, col: 0 },
			{ row: 1, col: 1 }
		]);
		expect(placed.cells).toEqual([
			{ row: 1, col: 0, value: 'x' },
			{ row: 1, col: 1, value: 'y' }
		]);
	});
});
