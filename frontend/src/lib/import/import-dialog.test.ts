import { describe, expect, it, vi } from 'vitest';
import { ImportDialogStore, type ImportDeps } from './import-dialog.svelte';
import { SKIP } from './import-plan';

type Handler = (event: { payload: unknown }) => void;
type Answer = (args: Record<string, unknown> | undefined, emit: (p: unknown) => void) => unknown;

/** The native side as a table of answers; progress events sent through the one listener. */
function fake(answers: Record<string, Answer> = {}) {
	const calls: { name: string; args?: Record<string, unknown> }[] = [];
	let handler: Handler | null = null;
	let listening = 0;
	const notices: string[] = [];
	const table: Record<string, Answer> = {
		tables_get_schema: () => ({ columns: [{ name: 'id' }, { name: 'name' }] }),
		imports_check_target: () => ({ warning: null }),
		files_get_size: () => 2048,
		imports_preview: () => ({ columns: ['ID', 'Name', 'extra'], rows: [{ ID: '1', Name: 'a', extra: 'x' }], totalRows: 3 }),
		imports_preview_sql: () => ({ content: 'CREATE TABLE t (id int);', truncated: true, statementCount: 2 }),
		...answers
	};
	const deps: ImportDeps = {
		invoke: vi.fn(async (name: string, args?: Record<string, unknown>) => {
			calls.push({ name, args });
			const answer = table[name];
			if (!answer) return null;
			return answer(args, (p) => handler?.({ payload: p }));
		}) as ImportDeps['invoke'],
		listen: vi.fn(async (_name: string, h: Handler) => {
			handler = h;
			listening++;
			return () => {
				listening--;
				handler = null;
			};
		}) as ImportDeps['listen'],
		openFile: vi.fn(async () => '/data/items.csv'),
		notifyError: (title, description) => notices.push(`${title}: ${description}`),
		notifyInfo: (title) => notices.push(title)
	};
	return { deps, calls, notices, listening: () => listening };
}

const target = { connectionId: 'c1', database: 'shop', table: 'public.my.items x' };

async function ready(f: ReturnType<typeof fake>, onImported?: () => void) {
	const store = new ImportDialogStore(f.deps);
	store.openFor({ ...target, onImported });
	await store.loadTable();
	await store.pickFile();
	return store;
}

const summary = (over: Record<string, unknown>) => ({
	success: true,
	rowsImported: 3,
	rowsSkipped: 0,
	errors: [],
	duration: 1500,
	wasCancelled: false,
	...over
});

describe('import dialog: configuring', () => {
	it('picks a file, previews it with the chosen options and maps by name and order', async () => {
		const f = fake();
		const store = await ready(f);
		expect(f.deps.openFile).toHaveBeenCalledWith({ title: 'Select CSV file to import', filters: [{ name: 'CSV Files', extensions: ['csv', 'tsv', 'txt'] }] });
		expect(store.fileSize).toBe(2048);
		expect(f.calls.find((c) => c.name === 'imports_preview')?.args).toEqual({
			format: 'csv',
			filePath: '/data/items.csv',
			limit: 100,
			delimiter: ',',
			quoteChar: '"'
		});
		expect(store.mapping).toEqual({ ID: 'id', Name: 'name', extra: SKIP });
		expect(store.canStart).toBe(true);
	});

	it('reloads the preview when the encoding or delimiter changes, keeping only the newest answer', async () => {
		let release: (v: unknown) => void = () => {};
		let first = true;
		const f = fake({
			imports_preview: (args) => {
				if (args?.encoding === 'latin1' && first) {
					first = false;
					return new Promise((r) => (release = r));
				}
				return { columns: [String(args?.encoding), String(args?.delimiter)], rows: [], totalRows: 0 };
			}
		});
		const store = await ready(f);
		const stale = store.setCsvOption('encoding', 'latin1');
		await store.setCsvOption('delimiter', '\\t');
		release({ columns: ['stale'], rows: [], totalRows: 0 });
		await stale;
		expect(store.preview?.columns).toEqual(['latin1', '\\t']);
	});

	it("shows the encoding the core read a new file as, imports with it, and sends the user's choice once made", async () => {
		const f = fake({
			imports_preview: (args) => ({ columns: ['id'], rows: [{ id: '1' }], totalRows: 1, encoding: args?.encoding ?? 'utf-16le' }),
			imports_from_csv: () => summary({ rowsImported: 1 })
		});
		const store = await ready(f);
		expect(store.encoding).toBe('utf-16le');
		await store.start();
		const sent = f.calls.find((c) => c.name === 'imports_from_csv')?.args?.config as { options: Record<string, unknown> };
		expect(sent.options.encoding).toBe('utf-16le');

		store.openFor(target);
		await store.pickFile();
		await store.setCsvOption('encoding', 'windows-1252');
		const previews = f.calls.filter((c) => c.name === 'imports_preview');
		expect(previews.at(-1)?.args?.encoding).toBe('windows-1252');
		expect(store.encoding).toBe('windows-1252');
		// Another file is asked about afresh.
		await store.pickFile();
		expect(f.calls.filter((c) => c.name === 'imports_preview').at(-1)?.args).not.toHaveProperty('encoding');
		expect(store.encoding).toBe('utf-16le');
	});

	it('shows a file the reader refuses and does not offer to start', async () => {
		const f = fake({
			imports_preview: () => {
				throw { code: 'IMPORT_003', message: 'Failed to read CSV headers: invalid UTF-8 on line 1', category: 'VALIDATION' };
			}
		});
		const store = await ready(f);
		expect(store.previewError).toBe('Failed to read CSV headers: invalid UTF-8 on line 1');
		expect(store.canStart).toBe(false);
	});

	it('does not offer to start for a file without rows', async () => {
		const f = fake({ imports_preview: () => ({ columns: ['id', 'name'], rows: [], totalRows: 0 }) });
		const store = await ready(f);
		expect(store.previewError).toBeNull();
		expect(store.canStart).toBe(false);
	});

	it('previews an SQL file through its own command and says the target cannot roll back', async () => {
		const f = fake({ imports_check_target: () => ({ warning: 'The table uses the MyISAM engine, which cannot roll back.' }) });
		const store = new ImportDialogStore(f.deps);
		store.openFor(target, 'sql');
		await store.loadTable();
		await store.pickFile();
		expect(f.deps.openFile).toHaveBeenCalledWith({ title: 'Select SQL file to import', filters: [{ name: 'SQL Files', extensions: ['sql', 'dump'] }] });
		expect(store.sqlPreview).toEqual({ content: 'CREATE TABLE t (id int);', truncated: true, statementCount: 2 });
		expect(store.rollbackWarning).toContain('MyISAM');
	});

	it('a file size that cannot be read shows 0; a failing picker is reported', async () => {
		const f = fake({
			files_get_size: () => {
				throw new Error('gone');
			}
		});
		const store = await ready(f);
		expect(store.fileSize).toBe(0);
		(f.deps.openFile as ReturnType<typeof vi.fn>).mockRejectedValueOnce(new Error('portal down'));
		await store.pickFile();
		expect(f.notices).toEqual(['Error: Failed to select file: portal down']);
	});
});

describe('import dialog: running', () => {
	it('sends the CSV request with the mapping, follows progress and ends in the success view', async () => {
		const onImported = vi.fn();
		let percentDuring = -1;
		const f = fake({
			imports_from_csv: (_args, emit) => {
				emit({ rowsImported: 2, rowsFailed: 0, totalRows: 3 });
				percentDuring = store.percent;
				return summary({});
			}
		});
		const store = await ready(f, onImported);
		store.errorHandling = 'skip_errors';
		await store.start();
		const call = f.calls.find((c) => c.name === 'imports_from_csv');
		expect(call?.args).toEqual({
			config: {
				connectionId: 'c1',
				database: 'shop',
				tableName: 'public.my.items x',
				filePath: '/data/items.csv',
				format: 'csv',
				options: { skipErrors: true, hasHeader: true, delimiter: ',', quoteChar: '"', encoding: 'utf-8' },
				columnMapping: { ID: 'id', Name: 'name', extra: SKIP }
			}
		});
		expect(percentDuring).toBe(66);
		expect(store.status).toBe('success');
		expect(store.resultLines).toEqual(['3 rows imported into "public.my.items x"', '0 rows skipped', 'Duration: 1.5s']);
		expect(onImported).toHaveBeenCalledOnce();
		expect(f.listening()).toBe(0);
	});

	it.each([
		[
			'a cancel after the rollback',
			summary({ success: false, rowsImported: 0, wasCancelled: true }),
			'configure',
			true,
			['Import cancelled. Nothing was imported.']
		],
		[
			'a refused row with nothing written',
			summary({ success: false, rowsImported: 0, errors: [{ row: 500, column: 'name', error: 'line 501: value too long for type character varying(5)' }] }),
			'configure',
			false,
			['Import Error: Row 500 (line 501): value too long for type character varying(5)']
		],
		['a stop with nothing and no reason', summary({ success: false, rowsImported: 0 }), 'configure', false, ['Import Error: Import failed']]
	])('%s closes or returns to the configuration with the right notice', async (_name, answer, status, stillOpen, notices) => {
		const onImported = vi.fn();
		const f = fake({ imports_from_csv: () => answer });
		const store = await ready(f, onImported);
		await store.start();
		expect(store.status).toBe(status);
		expect(store.open).toBe(stillOpen);
		expect(f.notices).toEqual(notices);
		expect(onImported).not.toHaveBeenCalled();
		expect(f.listening()).toBe(0);
	});

	it('rows skipped with errors give the errors view, at most ten lines', async () => {
		const errors = Array.from({ length: 12 }, (_, i) => ({ row: i + 2, error: `line ${i + 3}: bad` }));
		const f = fake({ imports_from_csv: () => summary({ success: false, rowsImported: 5, rowsSkipped: 12, errors }) });
		const store = await ready(f);
		await store.start();
		expect(store.status).toBe('error');
		expect(store.resultErrors).toHaveLength(11);
		expect(store.resultErrors[10]).toBe('... 2 more errors');
	});

	it('a command that throws never leaves the dialog importing', async () => {
		const f = fake({
			imports_from_csv: () => {
				throw { code: 'IMPORT_004', message: "Table 'x' has no resolvable columns (does it exist?)", category: 'VALIDATION' };
			}
		});
		const store = await ready(f);
		await store.start();
		expect(store.status).toBe('configure');
		expect(f.notices).toEqual(["Import Error: Table 'x' has no resolvable columns (does it exist?)"]);
		expect(f.listening()).toBe(0);
	});

	it('cancel reaches the back end only while importing, and an SQL import counts statements', async () => {
		let cancelDuring: Promise<void> | null = null;
		const f = fake({
			imports_from_sql: (_args, emit) => {
				emit({ rowsImported: 0, rowsFailed: 0, totalRows: null, statementsExecuted: 1 });
				cancelDuring = store.cancel();
				return summary({ success: false, rowsImported: 0, wasCancelled: true });
			}
		});
		const store = new ImportDialogStore(f.deps);
		await store.cancel();
		expect(f.calls.some((c) => c.name === 'imports_cancel')).toBe(false);
		store.openFor(target, 'sql');
		await store.pickFile();
		await store.start();
		await cancelDuring;
		expect(f.calls.filter((c) => c.name === 'imports_cancel')).toHaveLength(1);
		expect(f.calls.find((c) => c.name === 'imports_from_sql')?.args).toMatchObject({ filePath: '/data/items.csv', options: { skipErrors: false } });
		expect(store.status).toBe('configure');
	});

	it('cannot be closed while importing', async () => {
		let during = true;
		const f = fake({
			imports_from_csv: () => {
				store.close();
				during = store.open;
				return summary({});
			}
		});
		const store = await ready(f);
		await store.start();
		expect(during).toBe(true);
	});
});
