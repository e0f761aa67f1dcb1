/**
 * The data grid's model: result pages turned into columns and rows, what a
 * cell shows, column widths, sorting in the page, copy formats and selection
 * figures. Cell values keep their JSON types: null stays null (the grid only
 * shows "NULL"), so edits and keys always see the real value.
 */
import { base64ToHex, isBytesType } from './cell-values';
import { isLargeValue } from './large-value';

export interface ResultColumnLike {
	name: string;
	type?: string;
	nullable?: boolean;
	editability?: 'native' | 'degraded' | 'readonly' | string;
	enumValues?: string[];
	primaryKey?: boolean;
	unique?: boolean;
	autoIncrement?: boolean;
	/** The value kind: {group: 'primitive', kind: 'bytes'}, or {group: 'variant'}. */
	kind?: { group?: string; kind?: string } | null;
}

export interface GridColumn {
	field: string;
	header: string;
	type: string;
	nullable: boolean;
	editability?: string;
	/** false exactly when the column is read-only; unset when no editability was sent. */
	editable?: boolean;
	enumValues?: string[];
	primaryKey?: boolean;
	unique?: boolean;
	autoIncrement?: boolean;
	/** The column holds bytes: its cells are "\x…" hex text (see cell-values.ts). */
	bytes?: boolean;
	/** The value kind the back end names ("string", "json", "date", …), when it names one. */
	valueKind?: string;
}

export interface GridData {
	columns: GridColumn[];
	rows: unknown[][];
	/** Back-end row keys, one per row, when the result carries them. */
	rowKeys: string[];
}

export function toGridColumn(column: ResultColumnLike): GridColumn {
	const type = column.type || 'string';
	const enumValues =
		column.enumValues && column.enumValues.length > 0
			? column.enumValues
			: /^(bool|boolean)$/i.test(type)
				? ['true', 'false']
				: undefined;
	return {
		field: column.name,
		header: column.name,
		type,
		nullable: column.nullable ?? true,
		editability: column.editability,
		editable: column.editability === undefined ? undefined : column.editability !== 'readonly',
		enumValues,
		primaryKey: column.primaryKey,
		unique: column.unique,
		autoIncrement: column.autoIncrement,
		bytes: column.kind?.kind === 'bytes' || isBytesType(type) || undefined,
		...(column.kind?.kind ? { valueKind: column.kind.kind } : {})
	};
}

/** Bytes columns' cells from Base64 (as the back end sends them) to hex text. */
function withHexBytes(columns: GridColumn[], rows: unknown[][]): unknown[][] {
	const at = columns.flatMap((c, i) => (c.bytes ? [i] : []));
	if (at.length === 0) return rows;
	return rows.map((row) => {
		if (!Array.isArray(row)) return row;
		const copy = [...row];
		for (const i of at) {
			const v = copy[i];
			if (typeof v === 'string') copy[i] = base64ToHex(v) ?? v;
		}
		return copy;
	});
}

/** Result rows given as objects (document stores) become arrays over the first row's keys. */
export function toGridData(result: { columns?: unknown[]; rows?: unknown[]; rowKeys?: string[] } | null | undefined): GridData {
	const rows = (result?.rows ?? []) as unknown[];
	const rowKeys = result?.rowKeys ?? [];
	const columns = (result?.columns ?? []) as ResultColumnLike[];
	const first = rows[0];
	if (first && !Array.isArray(first) && typeof first === 'object') {
		const names = columns.length > 0 ? columns.map((c) => c.name) : Object.keys(first as object);
		const cols =
			columns.length > 0
				? columns.map(toGridColumn)
				: names.map((name) => {
						const v = (first as Record<string, unknown>)[name];
						const kind = v === null ? 'string' : Array.isArray(v) ? 'object' : typeof v;
						return toGridColumn({ name, type: ['string', 'number', 'boolean', 'object'].includes(kind) ? kind : 'string' });
					});
		return {
			columns: cols,
			rows: rows.map((r) => names.map((n) => (r as Record<string, unknown>)[n] ?? null)),
			rowKeys
		};
	}
	const gridColumns = columns.map(toGridColumn);
	return { columns: gridColumns, rows: withHexBytes(gridColumns, rows as unknown[][]), rowKeys };
}

const EXTENDED_SCALARS = ['$numberInt', '$numberLong', '$numberDouble', '$numberDecimal', '$oid', '$date', '$binary', '$timestamp', '$regularExpression'];

export function isExtendedScalar(value: unknown): value is Record<string, unknown> {
	if (!value || typeof value !== 'object' || Array.isArray(value)) return false;
	const keys = Object.keys(value);
	return keys.length === 1 && EXTENDED_SCALARS.includes(keys[0]!);
}

function unwrapExtended(value: Record<string, unknown>): unknown {
	const inner = Object.values(value)[0];
	if (inner && typeof inner === 'object' && '$numberLong' in (inner as object)) return (inner as Record<string, unknown>).$numberLong;
	return inner;
}

export const MAX_CELL_CHARS = 200;

// String(-0) is "0": a negative zero from the server keeps its sign.
const scalarText = (value: unknown): string => (Object.is(value, -0) ? '-0' : String(value));

/** What a cell shows: "NULL" for null, JSON text for objects, cut at 200 characters. */
export function cellText(value: unknown): string {
	let text: string;
	if (value === null || value === undefined) return 'NULL';
	if (isLargeValue(value)) return `${value.preview.slice(0, MAX_CELL_CHARS)}…`;
	if (isExtendedScalar(value)) text = String(unwrapExtended(value) ?? '');
	else if (typeof value === 'object') text = JSON.stringify(value);
	else text = scalarText(value);
	return text.length > MAX_CELL_CHARS ? `${text.slice(0, MAX_CELL_CHARS)}…` : text;
}

/** Text for an open cell editor: null → empty, objects → JSON, others → text (a large value read whole first). */
export function editorText(value: unknown): string {
	if (value === null || value === undefined) return '';
	if (isLargeValue(value)) return value.toString();
	if (isExtendedScalar(value)) return String(unwrapExtended(value) ?? '');
	if (typeof value === 'object') return JSON.stringify(value);
	return scalarText(value);
}

/** Full text of a value for copying (no cut; a large value is read whole before, see wholeRows). */
export function copyText(value: unknown): string {
	if (value === null || value === undefined) return 'NULL';
	if (isLargeValue(value)) return value.toString();
	if (typeof value === 'object') return JSON.stringify(value);
	return scalarText(value);
}

/**
 * A text as one field of tab-separated text: a text holding a tab, a line break
 * or a double quote is put in double quotes, its own quotes doubled, so that a
 * spreadsheet (or a paste back into a grid) reads it as one cell.
 */
export function tsvText(text: string): string {
	return /[\t\n\r"]/.test(text) ? `"${text.replaceAll('"', '""')}"` : text;
}

/**
 * A cell as one field of tab-separated text. SQL NULL is the bare word NULL;
 * the text "NULL" is quoted, so the two stay apart.
 */
export function tsvField(value: unknown): string {
	if (value === null || value === undefined) return 'NULL';
	const text = copyText(value);
	return text === 'NULL' ? '"NULL"' : tsvText(text);
}

// --- the rows in view -------------------------------------------------------------------------

/**
 * The rows a virtual list keeps in the page: those in view plus `overscan` on each side,
 * always the same number of them. Row r sits in slot r % slots.length, so a row that stays
 * in the window while scrolling keeps its slot (and its elements).
 */
export function rowWindow(rowCount: number, scrollTop: number, viewHeight: number, rowHeight: number, overscan: number): { first: number; slots: number[] } {
	const count = Math.max(0, Math.min(rowCount, Math.ceil(viewHeight / rowHeight) + 1 + 2 * overscan));
	const first = Math.max(0, Math.min(rowCount - count, Math.floor(scrollTop / rowHeight) - overscan));
	const slots = new Array<number>(count);
	for (let r = first; r < first + count; r++) slots[r % count] = r;
	return { first, slots };
}

/**
 * The rows of a window an empty grid draws while it is given a whole view of rows at once:
 * the first `allowed` rows from the window's top, in the window's order (for a window at the
 * top of the rows, in the slots the whole window gives them, so each later step only adds
 * rows). The grid draws them over a few frames, so that none carries every new row.
 */
export function firstDrawSlots(slots: readonly number[], first: number, allowed: number): readonly number[] {
	if (allowed >= slots.length) return slots;
	return slots.filter((r) => r < first + allowed);
}

/**
 * The tallest content a scrolled list is given. Engines lay out no further than about
 * 33.5 million pixels (WebKit; Firefox less), which at 24 px a row is some 1.4 million
 * rows: a taller list is drawn in this height, each pixel of scroll standing for more
 * than one pixel of rows.
 */
export const MAX_SCROLL_HEIGHT = 15_000_000;

/**
 * How the scroll position of a list `height` px tall (in a `viewHeight` px view) maps to
 * the rows: `contentHeight` is the height to give the scrolled content; `rowsTop(p)` is
 * where in the rows the view's top stands at scroll position p, and `scrollTopFor(top)`
 * its inverse. Both are the identity while the list fits. Within the content the rows
 * are drawn at their own top plus `p - rowsTop(p)`.
 */
export function rowScroll(
	height: number,
	viewHeight: number,
	max = MAX_SCROLL_HEIGHT
): { contentHeight: number; rowsTop: (scrollTop: number) => number; scrollTopFor: (rowsTop: number) => number } {
	const contentHeight = Math.min(height, max);
	const travel = contentHeight - viewHeight;
	const ratio = contentHeight < height && travel > 0 ? (height - viewHeight) / travel : 1;
	return {
		contentHeight,
		rowsTop: (scrollTop) => scrollTop * ratio,
		scrollTopFor: (rowsTop) => rowsTop / ratio
	};
}

/** A list of fewer rows than this is given the height of its rows alone, growing or not. */
export const RESERVE_FROM = 1000;

/**
 * The rows a list's scrolled height stands for. While rows still arrive (`growing`) the
 * height is reserved ahead of them: for `most` rows, the most the list can end with, when
 * that is known (a page's size), else doubled each time the rows outgrow it. A scrolled
 * height that changes every frame has the engine paint the whole view again each time.
 * Once the list stops growing the height is that of its rows, so that no one is left on
 * rows that never came.
 */
export function reservedRows(count: number, reserved: number, growing: boolean, most = Infinity): number {
	if (!growing || count < RESERVE_FROM) return count;
	if (count <= reserved && reserved <= most) return reserved;
	return Math.max(count, Number.isFinite(most) ? most : 2 * count);
}

// --- widths -----------------------------------------------------------------------------------

const DEFAULT_WIDTH = 150;

export function sampleRows<T>(rows: T[]): T[] {
	if (rows.length <= 5) return rows;
	const last = rows.length - 1;
	const at = [0, Math.floor(last * 0.25), Math.floor(last * 0.5), Math.floor(last * 0.75), last];
	return at.map((i) => rows[i]!);
}

export function columnWidth(column: GridColumn, index: number, rows: unknown[][], manual?: number): number {
	if (manual) return manual;
	const name = column.field.toLowerCase();
	const type = column.type.toLowerCase();
	if (/^bool/.test(type)) return 80;
	if (type === 'date') return 120;
	if (/datetime|timestamp/.test(type)) return 180;
	if (name === '_id' || name === 'id') return 220;
	if (name.endsWith('_id')) return 120;
	if (name === 'created_at' || name === 'updated_at') return 180;
	// The header also shows the type name beside the column name.
	let longest = column.header.length + Math.min(column.type.length, 16) + 2;
	for (const row of sampleRows(rows)) longest = Math.max(longest, Math.min(100, editorText(row[index]).length));
	if (!Number.isFinite(longest)) return DEFAULT_WIDTH;
	return Math.max(50, Math.min(400, Math.round(Math.min(longest, 100) * 7.2 + 16)));
}

// --- sorting within a page ------------------------------------------------------------------------

const INTEGER = /^-?\d+$/;

export function compareCells(a: unknown, b: unknown): number {
	const aMissing = a === null || a === undefined;
	const bMissing = b === null || b === undefined;
	if (aMissing || bMissing) return aMissing === bMissing ? 0 : aMissing ? 1 : -1;
	if (typeof a === 'number' && typeof b === 'number') return a - b;
	const as = typeof a === 'object' ? JSON.stringify(a) : String(a);
	const bs = typeof b === 'object' ? JSON.stringify(b) : String(b);
	if (INTEGER.test(as) && INTEGER.test(bs)) {
		const x = BigInt(as);
		const y = BigInt(bs);
		return x < y ? -1 : x > y ? 1 : 0;
	}
	const an = Number(as);
	const bn = Number(bs);
	if (as.trim() !== '' && bs.trim() !== '' && Number.isFinite(an) && Number.isFinite(bn)) return an - bn;
	return as.localeCompare(bs);
}

/** Indices of the rows in sorted order; nulls last in both directions. */
export function sortedOrder(rows: unknown[][], column: number, direction: 'asc' | 'desc'): number[] {
	const order = rows.map((_, i) => i);
	order.sort((i, j) => {
		const a = rows[i]![column];
		const b = rows[j]![column];
		const aMissing = a === null || a === undefined;
		const bMissing = b === null || b === undefined;
		if (aMissing || bMissing) return aMissing === bMissing ? i - j : aMissing ? 1 : -1;
		const c = compareCells(a, b);
		return (direction === 'asc' ? c : -c) || i - j;
	});
	return order;
}

/** unsorted → ascending → descending → unsorted; another column starts ascending. */
export function nextSort(
	current: { column: string | null; direction: 'asc' | 'desc' },
	clicked: string
): { column: string | null; direction: 'asc' | 'desc' } {
	if (current.column !== clicked) return { column: clicked, direction: 'asc' };
	if (current.direction === 'asc') return { column: clicked, direction: 'desc' };
	return { column: null, direction: 'asc' };
}

// --- copying and figures --------------------------------------------------------------------------

export type CopyFormat = 'value' | 'tsv' | 'json' | 'markdown';

export function copyRows(columns: GridColumn[], rows: unknown[][], format: CopyFormat): string {
	if (format === 'json') {
		const objects = rows.map((r) => Object.fromEntries(columns.map((c, i) => [c.field, r[i] ?? null])));
		return JSON.stringify(objects.length === 1 ? objects[0] : objects, null, 2);
	}
	if (format === 'markdown') {
		const line = (cells: string[]) => `| ${cells.join(' | ')} |`;
		return [
			line(columns.map((c) => c.header)),
			line(columns.map(() => '---')),
			...rows.map((r) => line(columns.map((_, i) => copyText(r[i]).replaceAll('|', '\\|'))))
		].join('\n');
	}
	return [columns.map((c) => tsvText(c.header)).join('\t'), ...rows.map((r) => columns.map((_, i) => tsvField(r[i])).join('\t'))].join('\n');
}

export interface SelectionFigures {
	count: number;
	numeric: number;
	sum: number;
	average: number;
	min: number | null;
	max: number | null;
}

export function selectionFigures(values: unknown[]): SelectionFigures {
	let numeric = 0;
	let sum = 0;
	let min: number | null = null;
	let max: number | null = null;
	for (const v of values) {
		const n = typeof v === 'number' ? v : typeof v === 'string' && v.trim() !== '' ? Number(v) : NaN;
		if (!Number.isFinite(n)) continue;
		numeric++;
		sum += n;
		min = min === null ? n : Math.min(min, n);
		max = max === null ? n : Math.max(max, n);
	}
	return { count: values.length, numeric, sum, average: numeric ? sum / numeric : 0, min, max };
}

export type FigureKind = 'Count' | 'Sum' | 'Average' | 'Min' | 'Max';

/** The figures offered for a selection: the numeric ones only when numbers were selected. */
export function figureKinds(figures: SelectionFigures): FigureKind[] {
	return figures.numeric > 0 ? ['Count', 'Sum', 'Average', 'Min', 'Max'] : ['Count'];
}

/** "Sum" by default when there are numbers, else "Count"; a kind no longer offered falls back the same way. */
export function figureKind(figures: SelectionFigures, wanted: FigureKind | null): FigureKind {
	const kinds = figureKinds(figures);
	if (wanted && kinds.includes(wanted)) return wanted;
	return figures.numeric > 0 ? 'Sum' : 'Count';
}

/** Numbers with up to 6 decimals, the average with 2, "-" for a missing min or max. */
export function figureText(figures: SelectionFigures, kind: FigureKind): string {
	const fmt = (n: number, decimals: number) => n.toLocaleString('en-US', { maximumFractionDigits: decimals, useGrouping: false });
	switch (kind) {
		case 'Count':
			return String(figures.count);
		case 'Sum':
			return fmt(figures.sum, 6);
		case 'Average':
			return fmt(figures.average, 2);
		case 'Min':
			return figures.min === null ? '-' : fmt(figures.min, 6);
		case 'Max':
			return figures.max === null ? '-' : fmt(figures.max, 6);
	}
}

// --- alignment and row colours ----------------------------------------------------------------------

const NUMERIC_TYPE =
	/^(tiny|small|medium|big)?int(eger)?[248]?\b|^(int|uint)\d*\b|^(serial|bigserial|smallserial)\b|numeric|decimal|\breal\b|float|double|money|^number$|^bit$/i;

/** Whether a column type names a number (integer, real, decimal, money). */
export function isNumericType(type: string | undefined | null): boolean {
	return !!type && NUMERIC_TYPE.test(type.trim());
}

/**
 * Cells of a numeric column align right, whatever JSON type each value came in
 * (an engine may send an integer as text and a real as a number). A column
 * without a type name aligns right when every sampled value that is not null is a number.
 */
export function alignsRight(column: GridColumn, samples: unknown[]): boolean {
	const type = column.type?.trim() ?? '';
	if (type !== '' && type !== 'string') return isNumericType(type);
	const present = samples.filter((v) => v !== null && v !== undefined);
	return present.length > 0 && present.every((v) => typeof v === 'number');
}

export interface RowState {
	selected: boolean;
	added: boolean;
	deleted: boolean;
}

/**
 * The row's classes with exactly one background: the selection, else a deleted or
 * new row's colour, else the zebra stripe. Two background utilities on one element
 * are decided by the stylesheet's order, not the class list's, so a striped row
 * used to hide the new and deleted colours.
 */
export function rowToneClasses(index: number, state: RowState): string {
	if (state.selected) return `bg-[var(--selection)] text-[var(--selection-foreground)]${state.deleted ? ' line-through' : ''}`;
	if (state.deleted) return 'bg-[var(--row-deleted)] text-[var(--row-deleted-fg)] line-through';
	if (state.added) return 'bg-[var(--row-new)] text-[var(--row-new-fg)]';
	return index % 2 ? 'bg-[var(--subtle)]' : 'bg-background';
}
