/**
 * The table export dialog: one or several tables of a database into files of
 * one format, in a folder the user picks, with an overwrite question, the
 * progress of "export://progress", cancel, and the end states.
 */
import { counted } from '$lib/client/plural';
import { invoke } from '$lib/client/invoke';
import { listen } from '$lib/client/events';
import { errorMessage, normalizeError } from '$lib/client/errors';
import { openFileDialog, writeClipboard } from '$lib/client/shell';
import { readText, StorageKeys, writeText } from '$lib/client/storage';
import { getBridge } from '$lib/native/bridge';
import { tableExportOpen, OpenFlag } from '$lib/stores/open-flags.svelte';
import { toastStore } from '$lib/stores/toasts.svelte';
import { randomUuid } from '$lib/stores/ids';
import type { TableEntry } from '$lib/stores/workspace.svelte';
import { DEFAULT_CSV, extensionFor, type CsvOptions, type ExportFormat, type ExportProgress } from './query-export.svelte';

export type TableExportStatus = 'configure' | 'exporting' | 'success' | 'error';

export interface ExportFilter {
	column: string;
	operator: string;
	value?: unknown;
	enabled?: boolean;
}

export interface TableExportTarget {
	connectionId: string;
	databaseType: string;
	database: string;
	/** Each as the back end takes it ("schema.name" where schemas exist). */
	tables: string[];
	/** Whether the names carry a schema before their first dot. */
	hasSchemas?: boolean;
	/** The table view's filters, offered with "Export with filters". */
	filters?: ExportFilter[];
	filterLogic?: 'AND' | 'OR';
}

const SQL_ENGINES = new Set(['postgresql', 'cockroachdb', 'mysql', 'mariadb', 'sqlite', 'mssql', 'oracle', 'clickhouse']);

export const EXPORT_DELIMITERS = [
	{ id: ',', label: 'Comma (,)' },
	{ id: ';', label: 'Semicolon (;)' },
	{ id: '\\t', label: 'Tab' },
	{ id: '|', label: 'Pipe (|)' }
];
export const LINE_BREAKS = [
	{ id: '\\r\\n', label: '\\r\\n (CRLF)' },
	{ id: '\\n', label: '\\n (LF)' },
	{ id: '\\r', label: '\\r (CR)' }
];

function quotePart(part: string): string {
	return /[".]/.test(part) ? `"${part.replace(/"/g, '""')}"` : part;
}

/**
 * The name the back end takes: where schemas exist always "schema.name", a part
 * holding a dot or a quote in double quotes (public."a.b"), so that a dot in a
 * name never reads as the end of a schema.
 */
export function transferTableName(entry: TableEntry, hasSchemas: boolean): string {
	return hasSchemas ? `${quotePart(entry.schema || 'public')}.${quotePart(entry.name)}` : entry.name;
}

/** Schema and name of a text made by transferTableName. */
export function tableParts(text: string, hasSchemas: boolean): { schema: string | null; name: string } {
	if (!hasSchemas) return { schema: null, name: text };
	const parts: string[] = [];
	let i = 0;
	while (i <= text.length) {
		let part = '';
		if (text[i] === '"') {
			for (i++; i < text.length; i++) {
				if (text[i] === '"') {
					if (text[i + 1] === '"') {
						part += '"';
						i++;
						continue;
					}
					i++;
					break;
				}
				part += text[i];
			}
		} else {
			const dot = text.indexOf('.', i);
			const end = dot < 0 || parts.length > 0 ? text.length : dot;
			part = text.slice(i, end);
			i = end;
		}
		parts.push(part);
		if (i >= text.length) break;
		i++; // the dot
	}
	return parts.length > 1 ? { schema: parts[0] ?? null, name: parts.slice(1).join('.') } : { schema: null, name: parts[0] ?? text };
}

/** How a table is named to the user: the schema shown only when it is not public. */
export function tableLabel(text: string, hasSchemas: boolean): string {
	const { schema, name } = tableParts(text, hasSchemas);
	return schema && schema !== 'public' ? `${schema}.${name}` : name;
}

export function sqlOffered(databaseType: string): boolean {
	return SQL_ENGINES.has(databaseType);
}

/** The table's own name, without its schema, fit for a file name. */
export function fileStem(table: string, hasSchemas: boolean): string {
	return tableParts(table, hasSchemas).name.replace(/[/\\]/g, '_');
}

export function joinPath(folder: string, name: string): string {
	const sep = folder.includes('\\') ? '\\' : '/';
	return folder.endsWith(sep) ? folder + name : folder + sep + name;
}

/** The question before replacing files, or null when nothing is in the way. */
export function overwriteMessage(existing: string[]): string | null {
	if (existing.length === 0) return null;
	const names = existing.map((p) => p.slice(Math.max(p.lastIndexOf('/'), p.lastIndexOf('\\')) + 1));
	if (names.length === 1) return `"${names[0]}" already exists. Overwrite?`;
	return `${names.length} files already exist:\n${names.join('\n')}\nOverwrite?`;
}

export function columnsLabel(loading: boolean, all: number, chosen: number): string {
	if (loading) return 'Loading...';
	if (all === 0) return 'No columns';
	if (chosen === all) return `All columns (${all})`;
	return `${chosen} of ${all} columns`;
}

export function exportPercent(progress: ExportProgress | null): number {
	if (!progress || !progress.totalRows) return 0;
	// The total is the table's row estimate, which the rows may pass.
	return Math.min(100, Math.round((progress.rowsExported / progress.totalRows) * 100));
}

/** "259,125 of about 300,000 rows" while below the table's estimate; "310,000 rows" once past it. */
export function exportProgressText(progress: ExportProgress | null): string {
	const rows = progress?.rowsExported ?? 0;
	const total = progress?.totalRows ?? 0;
	if (total > rows) return `${rows.toLocaleString('en-US')} of about ${total.toLocaleString('en-US')} rows`;
	return counted(rows, 'row');
}

/** The filters the back end gets: enabled ones with a column; no value for the null tests. */
export function exportFilters(filters: ExportFilter[], logic: string): Record<string, unknown>[] {
	return filters
		.filter((f) => f.enabled !== false && f.column)
		.map((f) => {
			const out: Record<string, unknown> = { column: f.column, operator: f.operator, logicalOperator: logic };
			if (f.operator !== 'IS NULL' && f.operator !== 'IS NOT NULL') out.value = f.value;
			return out;
		});
}

export interface TableExportDeps {
	invoke: <T>(name: string, args?: Record<string, unknown>) => Promise<T>;
	listen: <T>(name: string, handler: (event: { payload: T }) => void) => Promise<() => void>;
	pickFolder: (options: { title: string; defaultPath?: string }) => Promise<string | null>;
	inShell: () => boolean;
	copy: (text: string) => Promise<void>;
	readFolder: () => string | null;
	writeFolder: (folder: string) => void;
	notice: (kind: 'info' | 'error', title: string, description?: string) => void;
}

const defaultDeps: TableExportDeps = {
	invoke: (name, args) => invoke(name, args as never),
	listen: (name, handler) => listen(name, handler as never),
	pickFolder: (options) => openFileDialog({ ...options, directory: true }),
	inShell: () => getBridge() !== null,
	copy: (text) => writeClipboard(text),
	readFolder: () => readText(StorageKeys.exportLastOutputDir),
	writeFolder: (folder) => writeText(StorageKeys.exportLastOutputDir, folder),
	notice: (kind, title, description) => (kind === 'error' ? toastStore.error(title, description) : toastStore.info(title, description))
};

export class TableExportStore {
	/** Open or not: the flag the layout mounts the dialog by. */
	get open(): boolean {
		return this.shown.value;
	}
	set open(value: boolean) {
		this.shown.value = value;
	}
	status = $state<TableExportStatus>('configure');
	target = $state<TableExportTarget | null>(null);
	format = $state<ExportFormat>('csv');
	selectedTables = $state<string[]>([]);
	csv = $state<CsvOptions>({ ...DEFAULT_CSV, delimiter: ',', lineBreak: '\\r\\n' });
	includeSchema = $state(true);
	withFilters = $state(true);
	columns = $state<string[]>([]);
	selectedColumns = $state<string[]>([]);
	columnsLoading = $state(false);
	folder = $state('');
	fileName = $state('');
	progress = $state<ExportProgress | null>(null);
	error = $state<string | null>(null);
	/** The overwrite question while it waits for an answer. */
	overwrite = $state<{ message: string; answer: (yes: boolean) => void } | null>(null);
	#jobId: string | null = null;
	#cancelled = false;

	constructor(
		private deps: TableExportDeps = defaultDeps,
		private readonly shown: OpenFlag = new OpenFlag()
	) {}

	get hasSchemas(): boolean {
		return this.target?.hasSchemas ?? false;
	}

	get effectiveFormat(): ExportFormat {
		return this.format === 'sql' && !sqlOffered(this.target?.databaseType ?? '') ? 'csv' : this.format;
	}

	/** The file of each selected table, in order. */
	get paths(): { table: string; filePath: string }[] {
		const ext = extensionFor(this.effectiveFormat);
		const only = this.selectedTables.length === 1 ? this.selectedTables[0] : undefined;
		if (only !== undefined) {
			const name = this.fileName || `${fileStem(only, this.hasSchemas)}_export.${ext}`;
			return [{ table: only, filePath: joinPath(this.folder, name) }];
		}
		return this.selectedTables.map((table) => ({
			table,
			filePath: joinPath(this.folder, `${fileStem(table, this.hasSchemas)}_export.${ext}`)
		}));
	}

	get currentIndex(): number {
		const name = this.progress?.tableName;
		if (!name) return 1;
		const at = this.selectedTables.findIndex((t) => t === name || tableParts(t, this.hasSchemas).name === name);
		return at < 0 ? 1 : at + 1;
	}

	async openFor(target: TableExportTarget): Promise<void> {
		if (this.status === 'exporting') return;
		this.target = target;
		this.selectedTables = [...target.tables];
		this.format = 'csv';
		this.csv = { delimiter: ',', quoteChar: '"', lineBreak: '\\r\\n', includeHeaders: true };
		this.includeSchema = true;
		this.withFilters = true;
		this.columns = [];
		this.selectedColumns = [];
		this.fileName = '';
		this.progress = null;
		this.error = null;
		this.status = 'configure';
		this.folder = this.deps.readFolder() ?? '';
		this.open = true;
		if (!this.folder) {
			try {
				this.folder = await this.deps.invoke<string>('plugin:path|resolve_directory', { directory: 'download' });
			} catch {
				this.folder = '';
			}
		}
		await this.loadColumns();
	}

	setFormat(format: ExportFormat): void {
		this.format = format;
		this.fileName = '';
	}

	async loadColumns(): Promise<void> {
		const target = this.target;
		if (!target || this.selectedTables.length !== 1) {
			this.columns = [];
			this.selectedColumns = [];
			return;
		}
		this.columnsLoading = true;
		try {
			const schema = await this.deps.invoke<{ columns?: { name: string }[] } | null>('tables_get_schema', {
				connectionId: target.connectionId,
				databaseName: target.database,
				table: this.selectedTables[0]
			});
			this.columns = (schema?.columns ?? []).map((c) => c.name);
		} catch {
			this.columns = [];
		} finally {
			this.columnsLoading = false;
		}
		this.selectedColumns = [...this.columns];
	}

	toggleColumn(column: string): void {
		this.selectedColumns = this.selectedColumns.includes(column)
			? this.selectedColumns.filter((c) => c !== column)
			: this.columns.filter((c) => c === column || this.selectedColumns.includes(c));
	}

	async chooseFolder(): Promise<void> {
		if (!this.deps.inShell()) {
			this.deps.notice('info', 'Folder picker is only available in the desktop app');
			return;
		}
		try {
			const picked = await this.deps.pickFolder({ title: 'Select output directory', defaultPath: this.folder || undefined });
			if (!picked) return;
			this.folder = picked;
			this.deps.writeFolder(picked);
		} catch (error) {
			this.deps.notice('error', 'Error', `Failed to open folder picker: ${errorMessage(error)}`);
		}
	}

	#ask(message: string): Promise<boolean> {
		return new Promise((resolve) => {
			this.overwrite = {
				message,
				answer: (yes) => {
					this.overwrite = null;
					resolve(yes);
				}
			};
		});
	}

	async start(): Promise<void> {
		const target = this.target;
		if (!target || this.status !== 'configure' || this.selectedTables.length === 0 || !this.folder) return;
		const paths = this.paths;
		let existing: string[] = [];
		try {
			existing = (await this.deps.invoke<string[]>('files_exist', { paths: paths.map((p) => p.filePath) })) ?? [];
		} catch {
			existing = []; // the export goes ahead
		}
		const question = overwriteMessage(existing);
		if (question && !(await this.#ask(question))) return;

		const format = this.effectiveFormat;
		this.status = 'exporting';
		this.progress = null;
		this.error = null;
		this.#cancelled = false;
		let unlisten: (() => void) | null = null;
		try {
			unlisten = await this.deps.listen<ExportProgress>('export://progress', (event) => {
				if (this.status === 'exporting') this.progress = event.payload;
			});
			this.#jobId = randomUuid();
			const csvOptions = format === 'csv' ? { ...this.csv } : undefined;
			const first = paths[0];
			if (paths.length === 1 && first) {
				const options: Record<string, unknown> = { filePath: first.filePath, includeSchema: this.includeSchema, jobId: this.#jobId };
				if (this.withFilters && target.filters?.length) {
					const filters = exportFilters(target.filters, target.filterLogic ?? 'AND');
					if (filters.length) options.filters = filters;
				}
				if (this.columns.length && this.selectedColumns.length < this.columns.length) options.selectedColumns = [...this.selectedColumns];
				if (csvOptions) options.csvOptions = csvOptions;
				await this.deps.invoke('exports_table', {
					connectionId: target.connectionId,
					databaseName: target.database,
					table: first.table,
					format,
					options
				});
			} else {
				const options: Record<string, unknown> = { includeSchema: this.includeSchema, jobId: this.#jobId };
				if (csvOptions) options.csvOptions = csvOptions;
				await this.deps.invoke('exports_tables', {
					connectionId: target.connectionId,
					databaseName: target.database,
					tables: paths,
					format,
					options
				});
			}
			if (this.#cancelled) {
				this.status = 'configure';
				this.deps.notice('info', 'Export cancelled');
				return;
			}
			this.deps.writeFolder(this.folder);
			this.status = 'success';
		} catch (reason) {
			const failure = normalizeError(reason);
			if (this.#cancelled || failure.code === 'QUERY_002') {
				this.status = 'configure';
				this.deps.notice('info', 'Export cancelled');
			} else {
				this.error = failure.message || 'Export failed';
				this.status = 'error';
			}
		} finally {
			unlisten?.();
			this.#jobId = null;
		}
	}

	get successLine(): string {
		const format = this.effectiveFormat.toUpperCase();
		const only = this.selectedTables.length === 1 ? this.selectedTables[0] : undefined;
		if (only !== undefined) return `Exported "${tableLabel(only, this.hasSchemas)}" as ${format}`;
		return `Exported ${this.selectedTables.length} tables as ${format}`;
	}

	async cancel(): Promise<void> {
		if (this.status !== 'exporting') return;
		this.#cancelled = true;
		try {
			await this.deps.invoke('exports_cancel', this.#jobId ? { jobId: this.#jobId } : undefined);
		} catch (error) {
			console.error('Failed to cancel the export', error);
		}
	}

	async openFolder(): Promise<void> {
		try {
			await this.deps.invoke('files_open_folder', { path: this.folder });
		} catch {
			try {
				await this.deps.copy(this.folder);
				this.deps.notice('info', 'Path copied to clipboard');
			} catch {
				this.deps.notice('info', `Exported to: ${this.folder}`);
			}
		}
	}

	async copyError(): Promise<void> {
		if (this.error) await this.deps.copy(this.error).catch(() => {});
	}

	close(): void {
		if (this.status === 'exporting') return;
		this.overwrite?.answer(false);
		this.open = false;
		this.status = 'configure';
	}
}

export const tableExportStore = new TableExportStore(defaultDeps, tableExportOpen);

/** Opens the export dialog for one or several tables; the one way other screens reach it. */
export function openTableExportDialog(target: TableExportTarget): void {
	void tableExportStore.openFor(target);
}
