/**
 * The import dialog's state and its calls: the file pick, the preview (CSV
 * and JSON rows, or the start of an SQL file), the mapping, the run with its
 * progress and cancel, and what the answer shows. The component only draws it.
 */
import { invoke } from '$lib/client/invoke';
import { listen } from '$lib/client/events';
import { errorMessage, normalizeError } from '$lib/client/errors';
import { openFileDialog } from '$lib/client/shell';
import { importDialogOpen, OpenFlag } from '$lib/stores/open-flags.svelte';
import { toastStore } from '$lib/stores/toasts.svelte';
import {
	importOutcome,
	importRequest,
	mapColumns,
	progressPercent,
	type ErrorHandling,
	type ImportFormat,
	type ImportProgress,
	type ImportSummary,
	type MappingMode
} from './import-plan';

export type ImportStatus = 'configure' | 'importing' | 'success' | 'error';

export interface ImportDialogTarget {
	connectionId: string;
	database?: string;
	/** The table as the schema tree names it ("schema.name" where schemas exist). */
	table: string;
	/** How the table is named to the user; the table text when absent. */
	label?: string;
	/** False for schemaless engines: there is nothing to map to. */
	fixedColumns?: boolean;
	/** Told after an import that wrote rows. */
	onImported?: () => void;
}

export interface FilePreview {
	columns: string[];
	rows: Record<string, unknown>[];
	/** CSV: each row's fields by position, so a repeated header shows every value. */
	records?: unknown[][];
	totalRows: number;
	/** CSV: the encoding the file was read as (the chosen one, else its byte-order mark's). */
	encoding?: string;
}

export interface SqlPreview {
	content: string;
	truncated: boolean;
	statementCount: number;
}

export const PREVIEW_ROWS = 100;

export const DELIMITERS: { id: string; label: string }[] = [
	{ id: ',', label: 'Comma (,)' },
	{ id: ';', label: 'Semicolon (;)' },
	{ id: '\\t', label: 'Tab' },
	{ id: '|', label: 'Pipe (|)' }
];

const FILTERS: Record<ImportFormat, { name: string; extensions: string[] }> = {
	json: { name: 'JSON Files', extensions: ['json'] },
	csv: { name: 'CSV Files', extensions: ['csv', 'tsv', 'txt'] },
	sql: { name: 'SQL Files', extensions: ['sql', 'dump'] }
};

export interface ImportDeps {
	invoke: <T>(name: string, args?: Record<string, unknown>) => Promise<T>;
	listen: <T>(name: string, handler: (event: { payload: T }) => void) => Promise<() => void>;
	openFile: (options: { title: string; filters: { name: string; extensions: string[] }[] }) => Promise<string | null>;
	notifyError: (title: string, description: string) => void;
	notifyInfo: (title: string) => void;
}

const defaultDeps: ImportDeps = {
	invoke: (name, args) => invoke(name, args as never),
	listen: (name, handler) => listen(name, handler as never),
	openFile: (options) => openFileDialog(options),
	notifyError: (title, description) => toastStore.error(title, description),
	notifyInfo: (title) => toastStore.info(title)
};

export class ImportDialogStore {
	/** Open or not: the flag the layout mounts the dialog by. */
	get open(): boolean {
		return this.shown.value;
	}
	set open(value: boolean) {
		this.shown.value = value;
	}
	status = $state<ImportStatus>('configure');
	target = $state<ImportDialogTarget | null>(null);
	format = $state<ImportFormat>('csv');
	filePath = $state('');
	fileSize = $state(0);
	hasHeader = $state(true);
	delimiter = $state(',');
	quoteChar = $state('"');
	encoding = $state('utf-8');
	errorHandling = $state<ErrorHandling>('stop_on_error');
	mappingMode = $state<MappingMode>('name_order');
	mapping = $state<Record<string, string>>({});
	tableColumns = $state<string[]>([]);
	preview = $state<FilePreview | null>(null);
	sqlPreview = $state<SqlPreview | null>(null);
	previewError = $state<string | null>(null);
	previewLoading = $state(false);
	/** Said before an import into a table that cannot roll back. */
	rollbackWarning = $state<string | null>(null);
	progress = $state<ImportProgress | null>(null);
	resultLines = $state<string[]>([]);
	resultErrors = $state<string[]>([]);
	/** Only the newest preview request may land. */
	#previewSeq = 0;
	/** Set once the user picks an encoding; until then the core reports the file's. */
	#encodingChosen = false;

	constructor(
		private deps: ImportDeps = defaultDeps,
		private readonly shown: OpenFlag = new OpenFlag()
	) {}

	get percent(): number {
		if (!this.progress) return 0;
		const previewTotal = this.format === 'sql' ? (this.sqlPreview?.statementCount ?? null) : (this.preview?.totalRows ?? null);
		return progressPercent(this.progress, previewTotal);
	}

	get canStart(): boolean {
		if (this.status !== 'configure' || !this.filePath || !this.target) return false;
		if (this.format === 'sql') return true;
		// A file without rows has nothing to import.
		return this.preview !== null && this.previewError === null && this.preview.totalRows > 0;
	}

	/** Opens the dialog for a table, every choice at its default. */
	openFor(target: ImportDialogTarget, format: ImportFormat = 'csv'): void {
		if (this.status === 'importing') return;
		this.target = target;
		this.format = format;
		this.filePath = '';
		this.fileSize = 0;
		this.hasHeader = true;
		this.delimiter = ',';
		this.quoteChar = '"';
		this.encoding = 'utf-8';
		this.#encodingChosen = false;
		this.errorHandling = 'stop_on_error';
		this.mappingMode = 'name_order';
		this.mapping = {};
		this.tableColumns = [];
		this.preview = null;
		this.sqlPreview = null;
		this.previewError = null;
		this.rollbackWarning = null;
		this.progress = null;
		this.resultLines = [];
		this.resultErrors = [];
		this.status = 'configure';
		this.open = true;
		void this.loadTable();
	}

	/** Closing is possible from every state but a running import. */
	close(): void {
		if (this.status === 'importing') return;
		this.open = false;
		this.status = 'configure';
	}

	async loadTable(): Promise<void> {
		const target = this.target;
		if (!target) return;
		if (target.fixedColumns !== false) {
			try {
				const schema = await this.deps.invoke<{ columns?: { name: string }[] } | null>('tables_get_schema', {
					connectionId: target.connectionId,
					databaseName: target.database ?? '',
					table: target.table
				});
				if (this.target !== target) return;
				this.tableColumns = (schema?.columns ?? []).map((c) => c.name);
				this.remap();
			} catch (error) {
				console.error('Failed to load the table columns', error);
			}
		}
		try {
			const answer = await this.deps.invoke<{ warning?: string | null } | null>('imports_check_target', {
				connectionId: target.connectionId,
				database: target.database,
				tableName: target.table
			});
			if (this.target === target) this.rollbackWarning = answer?.warning ?? null;
		} catch {
			// Not knowing is no reason to stop the import.
		}
	}

	async setFormat(format: ImportFormat): Promise<void> {
		if (this.format === format || this.status !== 'configure') return;
		this.format = format;
		this.filePath = '';
		this.fileSize = 0;
		this.preview = null;
		this.sqlPreview = null;
		this.previewError = null;
		this.mapping = {};
	}

	async pickFile(): Promise<void> {
		try {
			const path = await this.deps.openFile({
				title: `Select ${this.format.toUpperCase()} file to import`,
				filters: [FILTERS[this.format]]
			});
			if (!path) return;
			this.filePath = path;
			// A new file: its byte-order mark speaks until the user chooses.
			this.encoding = 'utf-8';
			this.#encodingChosen = false;
			try {
				this.fileSize = await this.deps.invoke<number>('files_get_size', { filePath: path });
			} catch {
				this.fileSize = 0;
			}
			await this.reloadPreview();
		} catch (error) {
			this.deps.notifyError('Error', `Failed to select file: ${errorMessage(error)}`);
		}
	}

	/** Called whenever the file, delimiter, quote or encoding changes. */
	async reloadPreview(): Promise<void> {
		if (!this.filePath) return;
		const seq = ++this.#previewSeq;
		this.previewLoading = true;
		this.previewError = null;
		try {
			if (this.format === 'sql') {
				const answer = await this.deps.invoke<SqlPreview>('imports_preview_sql', { filePath: this.filePath });
				if (seq !== this.#previewSeq) return;
				this.sqlPreview = answer;
			} else {
				const args: Record<string, unknown> = {
					format: this.format,
					filePath: this.filePath,
					limit: PREVIEW_ROWS,
					delimiter: this.delimiter,
					quoteChar: this.quoteChar
				};
				if (this.#encodingChosen) args.encoding = this.encoding;
				const answer = await this.deps.invoke<FilePreview>('imports_preview', args);
				if (seq !== this.#previewSeq) return;
				// The encoding the core read the file as is what the control shows
				// and what the import then sends.
				if (!this.#encodingChosen && answer.encoding) this.encoding = answer.encoding;
				this.preview = answer;
				this.remap();
			}
		} catch (error) {
			if (seq !== this.#previewSeq) return;
			this.preview = null;
			this.sqlPreview = null;
			this.previewError = normalizeError(error).message || 'Could not read the file';
		} finally {
			if (seq === this.#previewSeq) this.previewLoading = false;
		}
	}

	async setCsvOption(key: 'delimiter' | 'quoteChar' | 'encoding', value: string): Promise<void> {
		if (key === 'encoding') this.#encodingChosen = true;
		if (this[key] === value) return;
		this[key] = value;
		await this.reloadPreview();
	}

	setMappingMode(mode: MappingMode): void {
		this.mappingMode = mode;
		this.remap();
	}

	setMapping(fileColumn: string, tableColumn: string): void {
		this.mapping = { ...this.mapping, [fileColumn]: tableColumn };
	}

	remap(): void {
		if (!this.preview || this.target?.fixedColumns === false) return;
		this.mapping = mapColumns(this.preview.columns, this.tableColumns, this.mappingMode);
	}

	async start(): Promise<void> {
		const target = this.target;
		if (!target || !this.canStart) return;
		this.status = 'importing';
		this.progress = { rowsImported: 0, rowsFailed: 0, totalRows: null };
		let unlisten: (() => void) | null = null;
		try {
			unlisten = await this.deps.listen<ImportProgress>('import://progress', (event) => {
				if (this.status === 'importing') this.progress = event.payload;
			});
			const mapping = this.format !== 'sql' && target.fixedColumns !== false ? this.mapping : null;
			const request = importRequest(
				this.format,
				{ connectionId: target.connectionId, database: target.database, table: target.table, filePath: this.filePath },
				this.errorHandling,
				{ hasHeader: this.hasHeader, delimiter: this.delimiter, quoteChar: this.quoteChar, encoding: this.encoding },
				mapping
			);
			const summary = await this.deps.invoke<ImportSummary>(request.command, request.args);
			this.finish(summary, target);
		} catch (error) {
			const failure = normalizeError(error);
			if (failure.code === 'QUERY_002') {
				this.status = 'configure';
				this.deps.notifyInfo('Import cancelled. Nothing was imported.');
			} else {
				this.status = 'configure';
				this.open = false;
				this.deps.notifyError('Import Error', failure.message || 'Import failed');
			}
		} finally {
			unlisten?.();
		}
	}

	private finish(summary: ImportSummary, target: ImportDialogTarget): void {
		const outcome = importOutcome(summary, target.label ?? target.table);
		if (outcome.kind === 'cancelled') {
			this.status = 'configure';
			this.deps.notifyInfo(outcome.notice);
			return;
		}
		if (outcome.kind === 'failed') {
			this.status = 'configure';
			this.open = false;
			this.deps.notifyError('Import Error', outcome.notice);
			return;
		}
		this.resultLines = outcome.lines;
		this.resultErrors = outcome.kind === 'partial' ? outcome.errors : [];
		this.status = outcome.kind === 'success' ? 'success' : 'error';
		if (summary.rowsImported > 0 || outcome.kind === 'success') target.onImported?.();
	}

	async cancel(): Promise<void> {
		if (this.status !== 'importing') return;
		try {
			await this.deps.invoke('imports_cancel');
		} catch (error) {
			console.error('Failed to cancel the import', error);
		}
	}
}

export const importDialogStore = new ImportDialogStore(defaultDeps, importDialogOpen);

/** Opens the import dialog for a table; the one way other screens reach it. */
export function openImportDialog(target: ImportDialogTarget, format: ImportFormat = 'csv'): void {
	importDialogStore.openFor(target, format);
}
