import { describe, expect, it } from 'vitest';
import type { GridColumn } from '$lib/grid/grid-model';
import { resultDetailFields, resultDetailRow } from './result-row';

const col = (field: string, type = 'text'): GridColumn => ({ field, header: field, type, nullable: true });

describe('query result rows in the detail panel', () => {
	const columns = [col('id', 'int4'), col('doc', 'jsonb'), col('note')];
	const rows = [
		[1, { a: 1 }, 'x'],
		[2, null, 'line one\nline two']
	];

	it('publishes the one selected row, read-only, with its types', () => {
		expect(resultDetailRow('tab-1', columns, rows, ['r0', 'r1'], ['r1'])).toEqual({
			sourceId: 'tab-1',
			rowKey: 'r1',
			document: false,
			fields: [
				{ name: 'id', value: 2, type: 'int4', modified: false, editable: false },
				{ name: 'doc', value: null, type: 'jsonb', modified: false, editable: false },
				{ name: 'note', value: 'line one\nline two', type: 'text', modified: false, editable: false }
			]
		});
		expect(resultDetailRow('tab-1', columns, rows, ['r0', 'r1'], ['r1'])?.edit).toBeUndefined();
	});

	it.each([
		['no selection', []],
		['two selected rows', ['r0', 'r1']],
		['a row no longer in the page', ['r9']]
	])('publishes nothing for %s', (_what, selected) => {
		expect(resultDetailRow('tab-1', columns, rows, ['r0', 'r1'], selected)).toBeNull();
	});

	it('names each field once when the result repeats a column name', () => {
		const names = resultDetailFields([col('a'), col('a'), col('a (2)'), col('a')], [1, 2, 3, 4]).map((f) => [f.name, f.value]);
		expect(names).toEqual([
			['a', 1],
			['a (3)', 2],
			['a (2)', 3],
			['a (4)', 4]
		]);
	});
});
