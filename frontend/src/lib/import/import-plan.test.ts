import { describe, expect, it } from 'vitest';
import { errorLine, importOutcome, importRequest, mapColumns, mappingSummary, progressPercent, SKIP } from './import-plan';

const csv = { hasHeader: true, delimiter: ',', quoteChar: '"', encoding: 'utf-8' };
const target = { connectionId: 'c1', database: 'shop', table: 'items', filePath: '/tmp/a.csv' };

describe('mapColumns', () => {
	it.each([
		['name_order', { ID: 'id', Name: 'name', extra: SKIP }],
		['name', { ID: 'id', Name: 'name', extra: SKIP }],
		['order', { ID: 'id', Name: 'name', extra: SKIP }],
		['manual', { ID: SKIP, Name: SKIP, extra: SKIP }]
	] as const)('%s', (mode, expected) => {
		expect(mapColumns(['ID', 'Name', 'extra'], ['id', 'name'], mode)).toEqual(expected);
	});

	it('falls back to the position only in name_order', () => {
		const file = ['b', 'x'];
		const table = ['a', 'b'];
		expect(mapColumns(file, table, 'name_order')).toEqual({ b: 'b', x: 'b' });
		expect(mapColumns(file, table, 'name')).toEqual({ b: 'b', x: SKIP });
		expect(mapColumns(file, table, 'order')).toEqual({ b: 'a', x: 'b' });
	});

	it('summarises', () => {
		expect(mappingSummary(5, { a: 'a', b: SKIP }, 4)).toBe('5 rows, 2 columns → 1 matched to 4 table columns');
		expect(mappingSummary(5, { a: 'a' }, null)).toBe('5 rows, 1 columns → fields');
	});
});

describe('importRequest', () => {
	it('sends the CSV settings, the mapping when something is mapped, and never a replace mode', () => {
		const r = importRequest('csv', target, 'skip_errors', csv, { a: 'id', b: SKIP });
		expect(r.command).toBe('imports_from_csv');
		expect(r.args).toEqual({
			config: {
				connectionId: 'c1',
				tableName: 'items',
				filePath: '/tmp/a.csv',
				format: 'csv',
				options: { skipErrors: true, ...csv },
				database: 'shop',
				columnMapping: { a: 'id', b: SKIP }
			}
		});
		const none = importRequest('json', target, 'stop_on_error', csv, { a: SKIP });
		expect(none.command).toBe('imports_from_json');
		expect((none.args.config as Record<string, unknown>).columnMapping).toBeUndefined();
		expect((none.args.config as Record<string, unknown>).options).toEqual({ skipErrors: false });
	});

	it('sends an SQL file with its connection and database only', () => {
		expect(importRequest('sql', target, 'stop_on_error', csv, null)).toEqual({
			command: 'imports_from_sql',
			args: { connectionId: 'c1', filePath: '/tmp/a.csv', database: 'shop', options: { skipErrors: false } }
		});
	});
});

describe('progressPercent', () => {
	it.each([
		[{ rowsImported: 50, rowsFailed: 0, totalRows: 200 }, null, 25],
		[{ rowsImported: 200, rowsFailed: 0, totalRows: 200 }, null, 99],
		[{ rowsImported: 0, rowsFailed: 0, totalRows: 10, statementsExecuted: 5 }, null, 50],
		[{ rowsImported: 10, rowsFailed: 10, totalRows: null }, 40, 50],
		[{ rowsImported: 10, rowsFailed: 0, totalRows: null }, null, 0]
	])('%o of preview %s is %d%%', (p, preview, expected) => {
		expect(progressPercent(p, preview)).toBe(expected);
	});
});

describe('importOutcome', () => {
	const base = { success: true, rowsImported: 0, rowsSkipped: 0, errors: [], duration: 1500, wasCancelled: false };

	it('tells the truth after a cancel that rolled back', () => {
		expect(importOutcome({ ...base, success: false, wasCancelled: true }, 't')).toEqual({
			kind: 'cancelled',
			notice: 'Import cancelled. Nothing was imported.'
		});
	});

	it('shows success, partial and failed results', () => {
		expect(importOutcome({ ...base, rowsImported: 3 }, 'items')).toEqual({
			kind: 'success',
			lines: ['3 rows imported into "items"', '0 rows skipped', 'Duration: 1.5s']
		});
		const errors = Array.from({ length: 12 }, (_, i) => ({ row: i + 1, error: 'bad' }));
		const partial = importOutcome({ ...base, rowsImported: 2, rowsSkipped: 12, errors }, 'items');
		expect(partial.kind).toBe('partial');
		if (partial.kind === 'partial') {
			expect(partial.errors).toHaveLength(11);
			expect(partial.errors[10]).toBe('... 2 more errors');
		}
		expect(
			importOutcome({ ...base, success: false, errors: [{ row: 4, column: 'code', error: 'line 5: too long' }] }, 'items')
		).toEqual({ kind: 'failed', notice: 'Row 4 (line 5): too long' });
		expect(importOutcome({ ...base, success: false }, 'items')).toEqual({ kind: 'failed', notice: 'Import failed' });
	});
});

describe('errorLine', () => {
	it.each([
		// The place the core names is said once, beside the row.
		[{ row: 1, column: 'name', error: "line 2, column 'name': not valid JSON" }, "Row 1 (line 2, column 'name'): not valid JSON"],
		[{ row: 1, error: 'line 2: no such table: people' }, 'Row 1 (line 2): no such table: people'],
		[{ row: 3, error: 'item 3: Expected object' }, 'Item 3: Expected object'],
		[{ row: 7, column: 'code', error: 'too long' }, 'Row 7: "code" — too long'],
		// An error of the whole import has no row.
		[{ row: 0, error: 'Nothing imported: the transaction was rolled back' }, 'Nothing imported: the transaction was rolled back']
	])('%j', (error, expected) => {
		expect(errorLine(error)).toBe(expected);
	});
});
