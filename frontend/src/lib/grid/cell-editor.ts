/**
 * What a cell's editor takes and says, by the column's kind: one rule for
 * every editor of the grid. Enter saves and Escape cancels everywhere;
 * Shift+Enter starts a new line only where a value may hold one (text, JSON);
 * a JSON column takes only valid JSON; a bytes column hex digits.
 */
import type { GridColumn } from './grid-model';

export type CellEditorKind = 'text' | 'json' | 'bytes' | 'value';

const TEXT_KINDS = new Set(['string']);
const TEXT_TYPES = /^(text|tinytext|mediumtext|longtext|varchar|character varying|char|character|nvarchar|nchar|ntext|string|clob|bpchar|citext|name|xml)\b/i;

export function cellEditorKind(column: Pick<GridColumn, 'type' | 'bytes' | 'valueKind'>): CellEditorKind {
	if (column.bytes) return 'bytes';
	if (column.valueKind === 'json' || /^jsonb?$/i.test(column.type)) return 'json';
	if (column.valueKind && !TEXT_KINDS.has(column.valueKind)) return 'value';
	// Without a kind (or the catch-all "string"), the declared type tells a date from a text.
	if (/date|time|interval|year|^(int|bigint|smallint|tinyint|mediumint|integer|numeric|decimal|real|double|float|bool|uuid|inet)/i.test(column.type)) {
		return TEXT_TYPES.test(column.type) ? 'text' : 'value';
	}
	return 'text';
}

/** Whether Shift+Enter may put a line break into the value. */
export function takesLineBreaks(kind: CellEditorKind): boolean {
	return kind === 'text' || kind === 'json';
}

/** The editor's title: what its keys do. */
export function cellEditorHint(kind: CellEditorKind, multiline: boolean): string {
	const lines = takesLineBreaks(kind) ? ', Shift+Enter starts a new line' : '';
	const base = `Enter saves${lines}, Escape cancels`;
	if (kind === 'bytes') return `Hex digits, two per byte. ${base}`;
	if (kind === 'json') return `A JSON value. ${base}`;
	return multiline ? `${base}; ␍ marks a carriage return` : base;
}

/** Why the typed text cannot be taken, or null. Empty text is left to the column (it may mean an empty string). */
export function cellEditorProblem(kind: CellEditorKind, text: string): string | null {
	if (kind !== 'json') return null;
	try {
		JSON.parse(text);
		return null;
	} catch (error) {
		const why = error instanceof Error ? error.message : String(error);
		return `Not valid JSON: ${why}`;
	}
}
