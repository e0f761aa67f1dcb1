/**
 * The one query-result export of the front end: asks for the file, sends
 * `exports_query` with the shown result's statement (the core refuses one
 * that would change data if run again, and the dialog shows why), follows
 * "export://progress" and ends in success, error or
 * cancelled (the back end answers QUERY_002 for a cancelled export and leaves
 * no file). Only one export runs at a time; a second request is ignored.
 */
import { invoke } from '$lib/client/invoke';
import { listen } from '$lib/client/events';
import { normalizeError } from '$lib/client/errors';
import { saveFileDialog } from '$lib/client/shell';
import { toastStore } from '$lib/stores/toasts.svelte';
import { randomUuid } from '$lib/stores/ids';

export type ExportFormat = 'csv' | 'json' | 'sql' | 'excel';
export type ExportStatus = 'idle' | 'running' | 'success' | 'error' | 'cancelled';

export interface CsvOptions {
	delimiter: string;
	quoteChar: string;
	lineBreak: string;
	includeHeaders: boolean;
}
export interface ExportOptions {
	csv?: CsvOptions;
	sqlTableName?: string;
}
export interface ExportProgress {
	rowsExported: number;
	totalRows: number;
	tableName: string;
}
export interface ExportResult {
	success: boolean;
	outputPath: string;
	rowsExported: number;
	durationMs: number;
	cancelled: boolean;
	errorMessage?: string;
}
export interface ExportRequest {
	connectionId: string;
	databaseName: string;
	/** The statement that produced the shown result. */
	query: string;
	format: string;
	options?: ExportOptions;
	/** Rows on the current page; 0 means there is nothing to export. */
	pageRows: number;
	/** The tab's session: the statement is read where the tab's statements run. */
	sessionId?: string;
	/** A kept answer whose rows the core holds: the core writes them where the statement must not run again. */
	resultId?: string;
}

export interface ShownResult {
	/** The statement of the shown page (a script's shown statement, or the one statement run). */
	statement: string | null | undefined;
	/** The whole answer the core keeps, when the tab shows one. */
	kept?: { statement: string; resultId: string; streaming: boolean } | null;
	sessionId?: string;
}

/**
 * What a query tab's export names: the statement that produced the shown
 * result, never the rest of the editor text; the tab's session; and, once
 * every row of a kept answer is in, its id. Whether the statement may run
 * again is the core's to decide.
 */
export function exportSource(shown: ShownResult): Pick<ExportRequest, 'query' | 'sessionId' | 'resultId'> {
	const out: Pick<ExportRequest, 'query' | 'sessionId' | 'resultId'> = {
		query: shown.kept ? shown.kept.statement : (shown.statement ?? '')
	};
	if (shown.sessionId) out.sessionId = shown.sessionId;
	if (shown.kept && !shown.kept.streaming) out.resultId = shown.kept.resultId;
	return out;
}

export const DEFAULT_CSV: CsvOptions = { delimiter: ',', quoteChar: '"', lineBreak: '\r\n', includeHeaders: true };
export const DEFAULT_SQL_TABLE = 'exported_data';

export function extensionFor(format: ExportFormat): string {
	return format === 'excel' ? 'xlsx' : format;
}

/** "{n}ms" below 1 s, "{n}s" below 60 s, else "{m}m {s}s". */
export function exportDuration(ms: number): string {
	if (ms < 1000) return `${Math.round(ms)}ms`;
	if (ms < 60_000) return `${(ms / 1000).toFixed(1).replace(/\.0$/, '')}s`;
	const s = Math.round(ms / 1000);
	return `${Math.floor(s / 60)}m ${s % 60}s`;
}

/** The folder holding a file ("/a/b.csv" gives "/a"). */
export function parentFolder(path: string): string {
	const at = path.lastIndexOf('/');
	return at <= 0 ? '/' : path.slice(0, at);
}

export function progressTitle(status: ExportStatus): string {
	switch (status) {
		case 'success':
			return 'Export Complete';
		case 'error':
			return 'Export Failed';
		case 'cancelled':
			return 'Export Cancelled';
		default:
			return 'Exporting Query Results';
	}
}

/** The dialog's line while running: rows once they are counted. */
export function progressLine(progress: ExportProgress | null): string {
	if (!progress || progress.rowsExported <= 0) return 'Running query…';
	return `Writing ${progress.rowsExported.toLocaleString('en-US')} rows…`;
}

export interface ExportDeps {
	invoke: <T>(name: string, args?: Record<string, unknown>) => Promise<T>;
	listen: <T>(name: string, handler: (event: { payload: T }) => void) => Promise<() => void>;
	saveFile: (options: { title?: string; defaultPath?: string; filters?: { name: string; extensions: string[] }[] }) => Promise<string | null>;
	copy: (text: string) => Promise<void>;
	now: () => number;
	log: (line: string) => void;
}

const defaultDeps: ExportDeps = {
	invoke: (name, args) => invoke(name, args as never),
	listen: (name, handler) => listen(name, handler as never),
	saveFile: (options) => saveFileDialog(options),
	copy: (text) => navigator.clipboard.writeText(text),
	now: () => Date.now(),
	log: () => {}
};

function isFormat(value: string): value is ExportFormat {
	return value === 'csv' || value === 'json' || value === 'sql' || value === 'excel';
}

export class QueryExportStore {
	status = $state<ExportStatus>('idle');
	format = $state<ExportFormat>('csv');
	outputPath = $state('');
	/** The running export's id, sent with it and with its cancel. */
	private jobId: string | null = null;
	progress = $state<ExportProgress | null>(null);
	result = $state<ExportResult | null>(null);
	error = $state<string | null>(null);
	/** The progress dialog is shown from the moment the export starts until it is closed. */
	dialogOpen = $state(false);

	constructor(private deps: ExportDeps = defaultDeps) {}

	get running(): boolean {
		return this.status === 'running';
	}

	/** Runs one export to its end; resolves when it has ended (or did not start). */
	async start(request: ExportRequest): Promise<void> {
		if (!isFormat(request.format)) {
			toastStore.error('Unsupported export format');
			return;
		}
		if (request.pageRows <= 0) {
			toastStore.info('Nothing to export', 'Query returned no rows');
			return;
		}
		if (this.running) return;
		const format = request.format;
		const ext = extensionFor(format);
		const path = await this.deps.saveFile({
			title: 'Export Data',
			defaultPath: `query_results.${ext}`,
			filters: [{ name: format.toUpperCase(), extensions: [ext] }]
		});
		if (!path || this.running) return;

		this.status = 'running';
		this.format = format;
		this.outputPath = path;
		this.progress = null;
		this.result = null;
		this.error = null;
		this.dialogOpen = true;
		const started = this.deps.now();
		let unlisten: (() => void) | null = null;
		try {
			unlisten = await this.deps.listen<ExportProgress>('export://progress', (event) => {
				this.progress = event.payload;
			});
			// The export's own id: a cancel names it, and reaches it even if it
			// overtakes the start on the way to the back end.
			this.jobId = randomUuid();
			const options: Record<string, unknown> = { filePath: path, jobId: this.jobId };
			if (format === 'csv') options.csvOptions = { ...(request.options?.csv ?? DEFAULT_CSV) };
			if (format === 'sql') options.sqlTableName = request.options?.sqlTableName || DEFAULT_SQL_TABLE;
			if (request.sessionId) options.sessionId = request.sessionId;
			if (request.resultId) options.resultId = request.resultId;
			this.deps.log(`[${new Date(started).toLocaleTimeString()}] Export ${format.toUpperCase()} dispatched`);
			await this.deps.invoke('exports_query', {
				connectionId: request.connectionId,
				query: request.query,
				databaseName: request.databaseName,
				format,
				options
			});
			this.finish(true, started);
		} catch (reason) {
			const failure = normalizeError(reason);
			if (failure.code === 'QUERY_002') {
				this.finish(false, started, true);
			} else {
				this.error = failure.message || 'Export failed';
				this.finish(false, started);
			}
		} finally {
			unlisten?.();
		}
	}

	private finish(success: boolean, started: number, cancelled = false): void {
		this.result = {
			success,
			outputPath: this.outputPath,
			rowsExported: this.progress?.rowsExported ?? 0,
			durationMs: this.deps.now() - started,
			cancelled,
			errorMessage: this.error ?? undefined
		};
		this.status = success ? 'success' : cancelled ? 'cancelled' : 'error';
	}

	async cancel(): Promise<void> {
		if (!this.running) return;
		await this.deps.invoke('exports_cancel', this.jobId ? { jobId: this.jobId } : undefined);
	}

	async openFolder(): Promise<void> {
		const folder = parentFolder(this.outputPath);
		try {
			await this.deps.invoke('files_open_folder', { path: folder });
		} catch {
			try {
				await this.deps.copy(folder);
				toastStore.info('Path copied to clipboard');
			} catch {
				toastStore.info(`Exported to: ${this.outputPath}`);
			}
		}
	}

	close(): void {
		if (this.running) return;
		this.dialogOpen = false;
		this.status = 'idle';
	}
}

export const queryExportStore = new QueryExportStore();
