/**
 * The pure side of the import dialog: column mapping by mode, the request
 * each format sends, the progress percentage and what the result says.
 * The dialog itself only wires these to the commands and the page.
 */

export type ImportFormat = 'csv' | 'json' | 'sql';
export type MappingMode = 'name_order' | 'name' | 'order' | 'manual';
/** Only the two choices the back end honours: there is no conflict policy. */
export type ErrorHandling = 'stop_on_error' | 'skip_errors';

export const SKIP = '__skip__';

export const MAPPING_MODES: { id: MappingMode; label: string }[] = [
	{ id: 'name_order', label: 'Match by Name and Order' },
	{ id: 'name', label: 'Match by Name' },
	{ id: 'order', label: 'Match by Order' },
	{ id: 'manual', label: 'Manual' }
];

export const ERROR_HANDLING: { id: ErrorHandling; label: string }[] = [
	{ id: 'stop_on_error', label: 'STOP ON ERROR' },
	{ id: 'skip_errors', label: 'SKIP ERRORS' }
];

/** Labels the core reads; a file's byte-order mark picks among the first three. */
export const ENCODINGS: { id: string; label: string }[] = [
	{ id: 'utf-8', label: 'UTF-8' },
	{ id: 'utf-16le', label: 'UTF-16 LE' },
	{ id: 'utf-16be', label: 'UTF-16 BE' },
	{ id: 'latin1', label: 'Latin-1' },
	{ id: 'windows-1252', label: 'Windows-1252' }
];

/** File column → table column (or SKIP), one entry per file column in order. */
export function mapColumns(fileColumns: string[], tableColumns: string[], mode: MappingMode): Record<string, string> {
	const out: Record<string, string> = {};
	fileColumns.forEach((column, i) => {
		const byName = tableColumns.find((t) => t.toLowerCase() === column.toLowerCase());
		const byOrder = i < tableColumns.length ? tableColumns[i] : undefined;
		let target: string | undefined;
		if (mode === 'name_order') target = byName ?? byOrder;
		else if (mode === 'name') target = byName;
		else if (mode === 'order') target = byOrder;
		out[column] = target ?? SKIP;
	});
	return out;
}

export function matchedCount(mapping: Record<string, string>): number {
	return Object.values(mapping).filter((t) => t !== SKIP).length;
}

/** "12 rows, 3 columns → 2 matched to 4 table columns" (or "→ fields" without fixed columns). */
export function mappingSummary(rows: number, mapping: Record<string, string>, tableColumns: number | null): string {
	const columns = Object.keys(mapping).length;
	if (tableColumns === null) return `${rows} rows, ${columns} columns → fields`;
	return `${rows} rows, ${columns} columns → ${matchedCount(mapping)} matched to ${tableColumns} table columns`;
}

export interface CsvSettings {
	hasHeader: boolean;
	delimiter: string;
	quoteChar: string;
	encoding: string;
}

export interface ImportTarget {
	connectionId: string;
	database?: string;
	table: string;
	filePath: string;
}

/** The command and its arguments for one import. */
export function importRequest(
	format: ImportFormat,
	target: ImportTarget,
	errors: ErrorHandling,
	csv: CsvSettings,
	mapping: Record<string, string> | null
): { command: string; args: Record<string, unknown> } {
	const skipErrors = errors === 'skip_errors';
	if (format === 'sql') {
		return {
			command: 'imports_from_sql',
			args: {
				connectionId: target.connectionId,
				filePath: target.filePath,
				database: target.database ?? null,
				// No control chooses a dump's encoding: its byte-order mark
				// decides in the core, else UTF-8.
				options: { skipErrors }
			}
		};
	}
	const options: Record<string, unknown> = { skipErrors };
	if (format === 'csv') Object.assign(options, csv);
	const config: Record<string, unknown> = {
		connectionId: target.connectionId,
		tableName: target.table,
		filePath: target.filePath,
		format,
		options,
		database: target.database ?? null
	};
	if (mapping && matchedCount(mapping) > 0) config.columnMapping = mapping;
	return { command: format === 'csv' ? 'imports_from_csv' : 'imports_from_json', args: { config } };
}

export interface ImportProgress {
	rowsImported: number;
	rowsFailed: number;
	totalRows: number | null;
	statementsExecuted?: number;
}

/** Whole percent, at most 99 until the answer arrives. */
export function progressPercent(p: ImportProgress, previewTotal: number | null): number {
	const total = p.totalRows ?? previewTotal ?? 0;
	if (total <= 0) return 0;
	const done = p.statementsExecuted !== undefined ? p.statementsExecuted : p.rowsImported + p.rowsFailed;
	return Math.min(99, Math.floor((done / total) * 100));
}

export interface ImportRowError {
	row: number;
	column?: string;
	error: string;
}
export interface ImportSummary {
	success: boolean;
	rowsImported: number;
	rowsSkipped: number;
	errors: ImportRowError[];
	duration: number;
	wasCancelled: boolean;
}

export type ImportOutcome =
	| { kind: 'cancelled'; notice: string }
	| { kind: 'success'; lines: string[] }
	| { kind: 'partial'; lines: string[]; errors: string[] }
	| { kind: 'failed'; notice: string };

/**
 * One refusal, in one wording: the core names where in the file it lies
 * ("line 5", "line 5, column 'code'", "item 3"), which is said once beside the
 * row; an error of the whole import (row 0: a rollback, a commit) has no row.
 */
export function errorLine(e: ImportRowError): string {
	if (!e.row) return e.error;
	const place = /^(line \d+(?:, column '(?:[^']|'')*')?|item \d+): /.exec(e.error);
	if (place?.[1]?.startsWith('item')) return `Item ${e.error.slice('item '.length)}`;
	if (place) return `Row ${e.row} (${place[1]}): ${e.error.slice(place[0].length)}`;
	const column = e.column && !e.error.includes(`'${e.column}'`) ? `"${e.column}" — ` : '';
	return `Row ${e.row}: ${column}${e.error}`;
}

function errorLines(errors: ImportRowError[]): string[] {
	const lines = errors.slice(0, 10).map(errorLine);
	if (errors.length > 10) lines.push(`... ${errors.length - 10} more errors`);
	return lines;
}

/** What the dialog shows for an answer. A cancel tells what is in the table: nothing after a rollback. */
export function importOutcome(summary: ImportSummary, table: string): ImportOutcome {
	if (summary.wasCancelled) {
		const notice =
			summary.rowsImported > 0
				? `Import cancelled. ${summary.rowsImported} rows were already imported.`
				: 'Import cancelled. Nothing was imported.';
		return { kind: 'cancelled', notice };
	}
	const lines = [
		`${summary.rowsImported} rows imported into "${table}"`,
		`${summary.rowsSkipped} rows skipped`,
		`Duration: ${(summary.duration / 1000).toFixed(1).replace(/\.0$/, '')}s`
	];
	if (summary.success && summary.errors.length === 0) return { kind: 'success', lines };
	if (summary.rowsImported > 0) return { kind: 'partial', lines, errors: errorLines(summary.errors) };
	if (summary.errors.length === 0) return { kind: 'failed', notice: 'Import failed' };
	const [only] = summary.errors;
	if (summary.errors.length === 1 && only) return { kind: 'failed', notice: errorLine(only) };
	return { kind: 'failed', notice: errorLines(summary.errors).join('\n') };
}
