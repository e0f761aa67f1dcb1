/**
 * The table view's column tools: the header menu, copying a column, the
 * columns the user hid, and the cells a multi-cell action touches.
 */
import type { ContextMenuItem } from '$lib/stores/context-menu.svelte';
import { copyRows, copyText, tsvField, tsvText, type CopyFormat, type GridColumn } from './grid-model';

/** What the host of a grid offers from a header; groups it does not offer are left out. */
export interface HeaderMenuOffers {
	copy?: boolean;
	sort?: boolean;
	filter?: boolean;
	hide?: boolean;
	distinct?: boolean;
}

export type HeaderAction =
	| 'copy-name'
	| 'copy-values'
	| 'copy-tsv'
	| 'copy-json'
	| 'copy-markdown'
	| 'sort-asc'
	| 'sort-desc'
	| 'sort-none'
	| 'filter'
	| 'hide'
	| 'distinct';

export function headerMenuItems(
	field: string,
	sort: { column: string | null; direction: 'asc' | 'desc' },
	offers: HeaderMenuOffers
): ContextMenuItem[] {
	const groups: ContextMenuItem[][] = [];
	if (offers.copy)
		groups.push([
			{ id: 'copy-name', label: 'Copy name' },
			{ id: 'copy-values', label: 'Copy' },
			{
				id: 'copy-as',
				label: 'Copy as...',
				submenu: [
					{ id: 'copy-tsv', label: 'TSV' },
					{ id: 'copy-json', label: 'JSON' },
					{ id: 'copy-markdown', label: 'Markdown' }
				]
			}
		]);
	if (offers.sort) {
		const sortedHere = sort.column === field;
		groups.push([
			{ id: 'sort-asc', label: 'Sort ascending', disabled: sortedHere && sort.direction === 'asc' },
			{ id: 'sort-desc', label: 'Sort descending', disabled: sortedHere && sort.direction === 'desc' },
			...(sortedHere ? [{ id: 'sort-none', label: 'Remove sort' }] : [])
		]);
	}
	const rest: ContextMenuItem[] = [];
	if (offers.filter) rest.push({ id: 'filter', label: 'Filter with column' });
	if (offers.hide) rest.push({ id: 'hide', label: 'Hide this column' });
	if (offers.distinct) rest.push({ id: 'distinct', label: 'Find distinct value' });
	if (rest.length) groups.push(rest);
	return groups.flatMap((g, i) => (i === 0 ? g : [{ id: `sep-${i}`, label: '', separator: true }, ...g]));
}

/**
 * A column's values as text: one per line ("value"), with the header line first
 * ("tsv", its fields quoted as tab-separated text needs), as a JSON array, or as a
 * one-column Markdown table. Null copies as "NULL".
 */
export function copyColumn(column: GridColumn, values: unknown[], format: CopyFormat): string {
	if (format === 'json') return JSON.stringify(values.map((v) => (v === undefined ? null : v)), null, 2);
	if (format === 'markdown')
		return copyRows(
			[column],
			values.map((v) => [v]),
			'markdown'
		);
	if (format === 'tsv') return [tsvText(column.header), ...values.map(tsvField)].join('\n');
	return values.map((v) => copyText(v)).join('\n');
}

// --- hidden columns -------------------------------------------------------------------------------

/** Positions of the columns still shown, in column order. */
export function visibleColumnIndexes(columns: readonly GridColumn[], hidden: readonly string[]): number[] {
	if (hidden.length === 0) return columns.map((_, i) => i);
	const set = new Set(hidden);
	const out: number[] = [];
	columns.forEach((c, i) => {
		if (!set.has(c.field)) out.push(i);
	});
	return out;
}

/**
 * The hidden list after showing or hiding one column. Names of columns the
 * page does not have now stay in the list: the table may have them again.
 */
export function withColumnHidden(hidden: readonly string[], field: string, hide: boolean): string[] {
	const rest = hidden.filter((f) => f !== field);
	return hide ? [...rest, field] : rest;
}

/** Columns whose header or field holds the search text, any case. */
export function searchColumns(columns: readonly GridColumn[], text: string): GridColumn[] {
	const needle = text.trim().toLowerCase();
	if (!needle) return [...columns];
	return columns.filter((c) => c.header.toLowerCase().includes(needle) || c.field.toLowerCase().includes(needle));
}

export function visibleSummary(visible: number, total: number): string {
	return `${visible} of ${total} columns visible`;
}

/** The dialog's answer: the hidden list it was opened with, changed by the switches (others kept). */
export function appliedHidden(before: readonly string[], columns: readonly GridColumn[], shown: Record<string, boolean>): string[] {
	const onPage = new Set(columns.map((c) => c.field));
	const kept = before.filter((f) => !onPage.has(f));
	return [...kept, ...columns.filter((c) => shown[c.field] === false).map((c) => c.field)];
}

// --- multi-cell actions ---------------------------------------------------------------------------

export interface CellRef {
	rowId: string;
	field: string;
}

/**
 * The cells a Set NULL or Clear Cells acts on: the selected ones in editable
 * columns of rows not marked for deletion; each cell once.
 */
export function editableCells(
	cells: readonly CellRef[],
	columns: readonly GridColumn[],
	isDeleted: (rowId: string) => boolean
): CellRef[] {
	const editable = new Set(columns.filter((c) => c.editable !== false).map((c) => c.field));
	const seen = new Set<string>();
	const out: CellRef[] = [];
	for (const cell of cells) {
		const key = JSON.stringify([cell.rowId, cell.field]);
		if (seen.has(key) || !editable.has(cell.field) || isDeleted(cell.rowId)) continue;
		seen.add(key);
		out.push(cell);
	}
	return out;
}

export function setNullLabel(n: number): string {
	return n > 1 ? `Set NULL (${n} cells)` : 'Set NULL';
}

export function clearCellsLabel(n: number): string {
	return `Clear Cells (${n} cells)`;
}

export function cellsDoneMessage(kind: 'null' | 'clear', n: number, saveKeys: string): string {
	if (kind === 'null') return n === 1 ? `Cell set to NULL. Press ${saveKeys} to commit.` : `${n} cells set to NULL. Press ${saveKeys} to commit.`;
	return n === 1 ? `Cell cleared. Press ${saveKeys} to commit.` : `${n} cells cleared. Press ${saveKeys} to commit.`;
}

// --- document-store filter keys -------------------------------------------------------------------

/**
 * Why a typed document key cannot be used, or null. A key is a field name or a
 * dotted path (a.b.c); a part starting with "$" would be read as an operator.
 */
export function customKeyError(text: string): string | null {
	const key = text.trim();
	if (!key) return 'Enter a field name.';
	const parts = key.split('.');
	if (parts.some((p) => p.length === 0)) return 'A path has no empty parts (a.b.c).';
	if (parts.some((p) => p.startsWith('$'))) return 'A field name cannot start with "$".';
	return null;
}
