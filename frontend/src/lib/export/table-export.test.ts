import { describe, expect, it, vi } from 'vitest';
import {
	columnsLabel,
	exportFilters,
	exportPercent,
	exportProgressText,
	fileStem,
	overwriteMessage,
	tableLabel,
	tableParts,
	TableExportStore,
	transferTableName,
	type TableExportDeps,
	type TableExportTarget
} from './table-export.svelte';

type Handler = (event: { payload: unknown }) => void;
type Answer = (args: Record<string, unknown> | undefined, emit: (p: unknown) => void) => unknown;

function fake(answers: Record<string, Answer> = {}, stored: string | null = '/home/u/out') {
	const calls: { name: string; args?: Record<string, unknown> }[] = [];
	const notices: string[] = [];
	let handler: Handler | null = null;
	let listening = 0;
	let folder = stored;
	const table: Record<string, Answer> = {
		tables_get_schema: () => ({ columns: [{ name: 'id' }, { name: 'name' }, { name: 'price' }] }),
		files_exist: () => [],
		'plugin:path|resolve_directory': () => '/home/u/Downloads',
		...answers
	};
	const deps: TableExportDeps = {
		invoke: vi.fn(async (name: string, args?: Record<string, unknown>) => {
			calls.push({ name, args });
			const answer = table[name];
			return answer ? answer(args, (p) => handler?.({ payload: p })) : null;
		}) as TableExportDeps['invoke'],
		listen: vi.fn(async (_n: string, h: Handler) => {
			handler = h;
			listening++;
			return () => {
				listening--;
			};
		}) as TableExportDeps['listen'],
		pickFolder: vi.fn(async () => '/picked'),
		inShell: () => true,
		copy: vi.fn(async () => {}),
		readFolder: () => folder,
		writeFolder: (f) => (folder = f),
		notice: (_kind, title, description) => notices.push(description ? `${title}: ${description}` : title)
	};
	return { deps, calls, notices, folder: () => folder, listening: () => listening };
}

const pg = (tables: string[], over: Partial<TableExportTarget> = {}): TableExportTarget => ({
	connectionId: 'c1',
	databaseType: 'postgresql',
	database: 'shop',
	hasSchemas: true,
	tables,
	...over
});

describe('table export: names and texts', () => {
	it('counts against the table’s estimate while below it, and only the rows once past it', () => {
		const p = (rowsExported: number, totalRows: number) => ({ tableName: 't', rowsExported, totalRows });
		expect(exportProgressText(p(259125, 300000))).toBe('259,125 of about 300,000 rows');
		expect(exportPercent(p(259125, 300000))).toBe(86);
		expect(exportProgressText(p(310000, 300000))).toBe('310,000 rows');
		expect(exportPercent(p(310000, 300000))).toBe(100);
		expect(exportProgressText(p(1, 1))).toBe('1 row');
		expect(exportProgressText(null)).toBe('0 rows');
	});

	it('keeps a dotted table name apart from its schema', () => {
		expect(transferTableName({ name: 'my.items x', schema: 'public' } as never, true)).toBe('public."my.items x"');
		expect(transferTableName({ name: 'say "hi"', schema: 'a.b' } as never, true)).toBe('"a.b"."say ""hi"""');
		expect(transferTableName({ name: 'orders', schema: 'sales' } as never, true)).toBe('sales.orders');
		expect(transferTableName({ name: 'my.items x' } as never, false)).toBe('my.items x');
		expect(tableParts('"a.b"."say ""hi"""', true)).toEqual({ schema: 'a.b', name: 'say "hi"' });
		expect(tableParts('public.my.items x', true)).toEqual({ schema: 'public', name: 'my.items x' });
		expect(tableLabel('public."my.items x"', true)).toBe('my.items x');
		expect(tableLabel('sales.orders', true)).toBe('sales.orders');
		expect(fileStem('public."my.items x"', true)).toBe('my.items x');
		expect(fileStem('a/b', false)).toBe('a_b');
	});

	it.each([
		[[], null],
		[['/o/a_export.csv'], '"a_export.csv" already exists. Overwrite?'],
		[['/o/a_export.csv', '/o/b_export.csv', '/o/c_export.csv'], '3 files already exist:\na_export.csv\nb_export.csv\nc_export.csv\nOverwrite?']
	])('overwrite question for %j', (existing, message) => {
		expect(overwriteMessage(existing)).toBe(message);
	});

	it.each([
		[true, 3, 3, 'Loading...'],
		[false, 0, 0, 'No columns'],
		[false, 3, 3, 'All columns (3)'],
		[false, 3, 2, '2 of 3 columns']
	])('columns label %s/%d/%d', (loading, all, chosen, text) => {
		expect(columnsLabel(loading, all, chosen)).toBe(text);
	});

	it('sends only enabled filters with a column, without a value for the null tests', () => {
		expect(
			exportFilters(
				[
					{ column: 'a', operator: '=', value: 1 },
					{ column: 'b', operator: 'IS NULL', value: 'x' },
					{ column: '', operator: '=', value: 2 },
					{ column: 'c', operator: '>', value: 3, enabled: false }
				],
				'OR'
			)
		).toEqual([
			{ column: 'a', operator: '=', value: 1, logicalOperator: 'OR' },
			{ column: 'b', operator: 'IS NULL', logicalOperator: 'OR' }
		]);
	});
});

describe('table export: running', () => {
	it('one table: its default file, chosen columns only when fewer than all, CSV escape texts, then success', async () => {
		const f = fake({
			exports_table: (_a, emit) => {
				emit({ rowsExported: 50, totalRows: 200, tableName: 'my.items x' });
				return null;
			}
		});
		const store = new TableExportStore(f.deps);
		await store.openFor(pg(['public."my.items x"'], { filters: [{ column: 'id', operator: '>', value: 5 }], filterLogic: 'AND' }));
		expect(store.paths).toEqual([{ table: 'public."my.items x"', filePath: '/home/u/out/my.items x_export.csv' }]);
		store.toggleColumn('price');
		await store.start();
		expect(f.calls.find((c) => c.name === 'files_exist')?.args).toEqual({ paths: ['/home/u/out/my.items x_export.csv'] });
		expect(f.calls.find((c) => c.name === 'exports_table')?.args).toEqual({
			connectionId: 'c1',
			databaseName: 'shop',
			table: 'public."my.items x"',
			format: 'csv',
			options: {
				filePath: '/home/u/out/my.items x_export.csv',
				includeSchema: true,
				jobId: expect.any(String),
				filters: [{ column: 'id', operator: '>', value: 5, logicalOperator: 'AND' }],
				selectedColumns: ['id', 'name'],
				csvOptions: { delimiter: ',', quoteChar: '"', lineBreak: '\\r\\n', includeHeaders: true }
			}
		});
		expect(store.status).toBe('success');
		expect(store.successLine).toBe('Exported "my.items x" as CSV');
		expect(f.listening()).toBe(0);
	});

	it('three tables whose files exist ask once, listing three names; Replace exports them all', async () => {
		const f = fake({ files_exist: (a) => a?.paths as string[] });
		const store = new TableExportStore(f.deps);
		await store.openFor(pg(['public.a', 'public.b', 'public.c']));
		store.setFormat('json');
		const running = store.start();
		await vi.waitFor(() => expect(store.overwrite).not.toBeNull());
		expect(store.overwrite?.message).toBe('3 files already exist:\na_export.json\nb_export.json\nc_export.json\nOverwrite?');
		store.overwrite?.answer(true);
		await running;
		expect(f.calls.filter((c) => c.name === 'files_exist')).toHaveLength(1);
		expect(f.calls.find((c) => c.name === 'exports_tables')?.args).toMatchObject({
			format: 'json',
			tables: [
				{ table: 'public.a', filePath: '/home/u/out/a_export.json' },
				{ table: 'public.b', filePath: '/home/u/out/b_export.json' },
				{ table: 'public.c', filePath: '/home/u/out/c_export.json' }
			],
			options: { includeSchema: true }
		});
		expect(store.successLine).toBe('Exported 3 tables as JSON');
	});

	it('Cancel at the overwrite question exports nothing; a failing check goes ahead', async () => {
		const f = fake({ files_exist: (a) => a?.paths as string[] });
		const store = new TableExportStore(f.deps);
		await store.openFor(pg(['public.a']));
		const running = store.start();
		await vi.waitFor(() => expect(store.overwrite).not.toBeNull());
		store.overwrite?.answer(false);
		await running;
		expect(f.calls.some((c) => c.name === 'exports_table')).toBe(false);
		expect(store.status).toBe('configure');

		const g = fake({
			files_exist: () => {
				throw new Error('no');
			}
		});
		const other = new TableExportStore(g.deps);
		await other.openFor(pg(['public.a']));
		await other.start();
		expect(g.calls.some((c) => c.name === 'exports_table')).toBe(true);
	});

	it.each([
		['a cancel (QUERY_002)', { code: 'QUERY_002', message: 'Query cancelled', category: 'QUERY' }, 'configure', null],
		['another failure', { code: 'EXPORT_001', message: 'Cannot create output directory /x: denied', category: 'EXPORT' }, 'error', 'Cannot create output directory /x: denied']
	])('%s', async (_n, failure, status, error) => {
		const f = fake({
			exports_table: () => {
				throw failure;
			}
		});
		const store = new TableExportStore(f.deps);
		await store.openFor(pg(['public.a']));
		await store.start();
		expect(store.status).toBe(status);
		expect(store.error).toBe(error);
		expect(f.listening()).toBe(0);
	});

	it('SQL falls back to CSV for engines without it; the folder starts at Downloads and a pick is remembered', async () => {
		const f = fake({}, null);
		const store = new TableExportStore(f.deps);
		await store.openFor(pg(['k'], { databaseType: 'redis', hasSchemas: false }));
		store.setFormat('sql');
		expect(store.effectiveFormat).toBe('csv');
		expect(store.folder).toBe('/home/u/Downloads');
		await store.chooseFolder();
		expect(f.deps.pickFolder).toHaveBeenCalledWith({ title: 'Select output directory', defaultPath: '/home/u/Downloads' });
		expect(f.folder()).toBe('/picked');
		expect(store.paths[0]?.filePath).toBe('/picked/k_export.csv');
	});

	it('cancel while exporting asks the back end to stop that export and returns to the configuration', async () => {
		const f = fake({
			exports_table: async () => {
				await store.cancel();
				throw { code: 'QUERY_002', message: 'Query cancelled', category: 'QUERY' };
			}
		});
		const store = new TableExportStore(f.deps);
		await store.openFor(pg(['public.a']));
		await store.start();
		const started = f.calls.find((c) => c.name === 'exports_table')?.args?.options as { jobId: string };
		expect(f.calls.find((c) => c.name === 'exports_cancel')?.args).toEqual({ jobId: started.jobId });
		expect(store.status).toBe('configure');
		expect(f.notices).toEqual(['Export cancelled']);
	});
});
