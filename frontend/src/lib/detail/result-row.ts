/**
 * The detail panel's view of one row of a query result: every column in
 * result order, read-only (a result is not a table whose rows can be edited).
 */
import type { GridColumn } from '$lib/grid/grid-model';
import type { DetailField, DetailRow } from '$lib/stores/detail-panel.svelte';

/**
 * The row's fields. A result may name two columns alike (SELECT 1 AS a, 2 AS a);
 * the later ones get " (2)", " (3)"… so that each field is named once.
 */
export function resultDetailFields(columns: GridColumn[], row: readonly unknown[]): DetailField[] {
	const seen = new Map<string, number>();
	const taken = new Set(columns.map((c) => c.field));
	return columns.map((c, i) => {
		let name = c.field;
		const n = (seen.get(c.field) ?? 0) + 1;
		seen.set(c.field, n);
		if (n > 1) {
			let k = n;
			while (taken.has(`${c.field} (${k})`)) k++;
			name = `${c.field} (${k})`;
			taken.add(name);
		}
		return { name, value: row[i] ?? null, type: c.type || 'unknown', modified: false, editable: false };
	});
}

/** The published row, or null unless exactly one row is selected. */
export function resultDetailRow(sourceId: string, columns: GridColumn[], rows: readonly (readonly unknown[])[], rowIds: readonly string[], selected: readonly string[]): DetailRow | null {
	if (selected.length !== 1) return null;
	const index = rowIds.indexOf(selected[0]!);
	const row = index < 0 ? undefined : rows[index];
	if (!row) return null;
	return { sourceId, rowKey: selected[0]!, fields: resultDetailFields(columns, row), document: false };
}
