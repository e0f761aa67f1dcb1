/**
 * The grid's selection, held by row id and field name rather than by position:
 * after a sort, a filter or a new page the same rows stay selected (or drop out
 * when they are gone), so an action on the selection never hits whatever row
 * moved into a selected row's place.
 *
 * Positions are only used while a gesture runs (a Shift range or a drag
 * rectangle is taken over the rows as they are shown at that moment).
 */

import { tsvField, tsvText } from './grid-model';

export interface SelectionPoint {
	row: string;
	/** null: the row itself (its number was clicked). */
	field: string | null;
}

export interface GridSelection {
	/** Rows selected whole through their row numbers (or Mod+A). */
	rows: ReadonlySet<string>;
	/** Single cells selected by row id, outside the whole rows. */
	cells: ReadonlyMap<string, ReadonlySet<string>>;
	/** Where a Shift range starts. */
	anchor: SelectionPoint | null;
	/** The cell (or row) the keys move from. */
	active: SelectionPoint | null;
}

export interface Modifiers {
	shift?: boolean;
	/** Ctrl or Cmd. */
	toggle?: boolean;
}

/**
 * The row ids a selection is made over: an array, or a list that computes
 * them (a kept answer's positions), which is asked only for the rows the
 * selection touches.
 */
export interface ComputedIds {
	readonly length: number;
	at(i: number): string | undefined;
	indexOf(id: string): number;
	/** Whether an id not found may yet name a row (rows the list has not named yet): a selection keeps it. */
	mayHold?(id: string): boolean;
}
export type RowIds = readonly string[] | ComputedIds;

const idAt = (ids: RowIds, i: number): string | undefined => (Array.isArray(ids) ? (ids as readonly string[])[i] : (ids as ComputedIds).at(i));

/** The touched ids of a computed list, in the order shown. */
function touchedInOrder(ids: ComputedIds, touched: Iterable<string>): Array<[string, number]> {
	const out: Array<[string, number]> = [];
	for (const id of new Set(touched)) {
		const i = ids.indexOf(id);
		if (i >= 0) out.push([id, i]);
	}
	return out.sort((a, b) => a[1] - b[1]);
}

export const EMPTY_SELECTION: GridSelection = { rows: new Set(), cells: new Map(), anchor: null, active: null };

export function isEmpty(sel: GridSelection): boolean {
	return sel.rows.size === 0 && sel.cells.size === 0;
}

function span(a: number, b: number): number[] {
	const out: number[] = [];
	for (let i = Math.min(a, b); i <= Math.max(a, b); i++) out.push(i);
	return out;
}

/** A click on row `index`'s number. */
export function clickRow(sel: GridSelection, ids: RowIds, index: number, mods: Modifiers = {}): GridSelection {
	const id = idAt(ids, index);
	if (id === undefined) return sel;
	const point = { row: id, field: null };
	if (mods.shift && sel.anchor) {
		const from = ids.indexOf(sel.anchor.row);
		if (from >= 0) {
			const rows = new Set(span(from, index).map((i) => idAt(ids, i)!));
			return { rows, cells: new Map(), anchor: sel.anchor, active: point };
		}
	}
	if (mods.toggle) {
		const rows = new Set(sel.rows);
		if (rows.has(id)) rows.delete(id);
		else rows.add(id);
		return { rows, cells: sel.cells, anchor: point, active: point };
	}
	return { rows: new Set([id]), cells: new Map(), anchor: point, active: point };
}

/** The rectangle between two cells, over the rows and columns as shown. */
function rectangle(ids: RowIds, fields: readonly string[], r0: number, c0: number, r1: number, c1: number): Map<string, Set<string>> {
	const cols = span(c0, c1)
		.map((c) => fields[c])
		.filter((f): f is string => f !== undefined);
	const cells = new Map<string, Set<string>>();
	for (const r of span(r0, r1)) {
		const id = idAt(ids, r);
		if (id !== undefined) cells.set(id, new Set(cols));
	}
	return cells;
}

/** A click on the cell at row `r`, column `c`. */
export function clickCell(
	sel: GridSelection,
	ids: RowIds,
	fields: readonly string[],
	r: number,
	c: number,
	mods: Modifiers = {}
): GridSelection {
	const id = idAt(ids, r);
	const field = fields[c];
	if (id === undefined || field === undefined) return sel;
	const point = { row: id, field };
	if (mods.shift && sel.anchor) return extendTo(sel, ids, fields, r, c);
	if (mods.toggle) {
		const cells = new Map(sel.cells);
		const own = new Set(cells.get(id) ?? []);
		if (own.has(field)) own.delete(field);
		else own.add(field);
		if (own.size) cells.set(id, own);
		else cells.delete(id);
		return { rows: sel.rows, cells, anchor: point, active: point };
	}
	return { rows: new Set(), cells: new Map([[id, new Set([field])]]), anchor: point, active: point };
}

/** A drag or Shift+arrow: the rectangle from the anchor to (r, c); the anchor stays. */
export function extendTo(sel: GridSelection, ids: RowIds, fields: readonly string[], r: number, c: number): GridSelection {
	const id = idAt(ids, r);
	const field = fields[c];
	if (id === undefined || field === undefined) return sel;
	const anchor = sel.anchor ?? { row: id, field };
	const r0 = ids.indexOf(anchor.row);
	if (r0 < 0) return clickCell(EMPTY_SELECTION, ids, fields, r, c);
	const c0 = anchor.field === null ? c : Math.max(0, fields.indexOf(anchor.field));
	return { rows: new Set(), cells: rectangle(ids, fields, r0, c0, r, c), anchor, active: { row: id, field } };
}

/** Mod+A: every cell, held as every row. */
export function selectAll(ids: RowIds, fields: readonly string[]): GridSelection {
	if (ids.length === 0) return EMPTY_SELECTION;
	const first = { row: idAt(ids, 0)!, field: fields[0] ?? null };
	const rows = new Set<string>();
	for (let i = 0; i < ids.length; i++) rows.add(idAt(ids, i)!);
	return { rows, cells: new Map(), anchor: first, active: first };
}

/** The selection restricted to the rows still shown; what left is forgotten. */
export function prune(sel: GridSelection, ids: RowIds): GridSelection {
	if (isEmpty(sel) && !sel.active) return sel;
	const computed = ids as ComputedIds;
	const present = Array.isArray(ids)
		? new Set(ids as readonly string[])
		: { has: (id: string) => computed.indexOf(id) >= 0 || (computed.mayHold?.(id) ?? false) };
	const rows = [...sel.rows].filter((id) => present.has(id));
	const cells = [...sel.cells].filter(([id]) => present.has(id));
	const keep = (p: SelectionPoint | null) => (p && present.has(p.row) ? p : null);
	if (rows.length === sel.rows.size && cells.length === sel.cells.size && keep(sel.anchor) === sel.anchor && keep(sel.active) === sel.active)
		return sel;
	return { rows: new Set(rows), cells: new Map(cells), anchor: keep(sel.anchor), active: keep(sel.active) };
}

export function isRowSelected(sel: GridSelection, id: string): boolean {
	return sel.rows.has(id);
}

export function isCellSelected(sel: GridSelection, id: string, field: string): boolean {
	return sel.rows.has(id) || (sel.cells.get(id)?.has(field) ?? false);
}

/** Ids of the rows the selection touches, in the order shown. */
export function selectedRowIds(sel: GridSelection, ids: RowIds): string[] {
	if (!Array.isArray(ids)) {
		const touched = isEmpty(sel) ? (sel.active ? [sel.active.row] : []) : [...sel.rows, ...sel.cells.keys()];
		return touchedInOrder(ids as ComputedIds, touched).map(([id]) => id);
	}
	const list = ids as readonly string[];
	if (isEmpty(sel)) return sel.active ? list.filter((id) => id === sel.active!.row) : [];
	return list.filter((id) => sel.rows.has(id) || sel.cells.has(id));
}

/** The selected (row position, column position) pairs in the order shown. */
export function selectedPositions(sel: GridSelection, ids: RowIds, fields: readonly string[]): Array<[number, number]> {
	const out: Array<[number, number]> = [];
	const inOrder: Array<[string, number]> = Array.isArray(ids)
		? (ids as readonly string[]).map((id, r) => [id, r])
		: touchedInOrder(ids as ComputedIds, [...sel.rows, ...sel.cells.keys()]);
	inOrder.forEach(([id, r]) => {
		if (sel.rows.has(id)) fields.forEach((_, c) => out.push([r, c]));
		else {
			const own = sel.cells.get(id);
			if (own) fields.forEach((f, c) => own.has(f) && out.push([r, c]));
		}
	});
	return out;
}

/** Whether only whole rows are selected (the figures then count rows). */
export function wholeRowsOnly(sel: GridSelection): boolean {
	return sel.rows.size > 0 && sel.cells.size === 0;
}

/**
 * Text for Ctrl+C. Whole rows: a header line and one tab-separated line per row.
 * One cell: its value. A range: a header line of the range's columns and one line
 * per touched row, cells outside the selection left empty. Null copies as "NULL".
 * Lines of several cells are tab-separated text (`tsvField`); `text` gives the
 * value of a single cell.
 */
export function selectionText(
	sel: GridSelection,
	ids: RowIds,
	columns: ReadonlyArray<{ field: string; header: string }>,
	value: (r: number, c: number) => unknown,
	text: (v: unknown) => string
): string {
	const fields = columns.map((c) => c.field);
	const positions = selectedPositions(sel, ids, fields);
	if (positions.length === 0) return '';
	if (positions.length === 1 && sel.rows.size === 0) return text(value(positions[0]![0], positions[0]![1]));
	const cols = [...new Set(positions.map(([, c]) => c))].sort((a, b) => a - b);
	const from = cols[0]!;
	const to = cols[cols.length - 1]!;
	const shownCols = span(from, to);
	const byRow = new Map<number, Set<number>>();
	for (const [r, c] of positions) {
		let own = byRow.get(r);
		if (!own) byRow.set(r, (own = new Set()));
		own.add(c);
	}
	const lines = [shownCols.map((c) => tsvText(columns[c]!.header)).join('\t')];
	for (const [r, own] of [...byRow].sort((a, b) => a[0] - b[0])) {
		lines.push(shownCols.map((c) => (own.has(c) ? tsvField(value(r, c)) : '')).join('\t'));
	}
	return lines.join('\n');
}
