import { describe, expect, it, vi } from 'vitest';
import { toastStore } from '$lib/stores/toasts.svelte';
import { exportDuration, exportSource, parentFolder, progressLine, progressTitle, QueryExportStore, type ExportDeps } from './query-export.svelte';

type Handler = (event: { payload: unknown }) => void;

/** Fake native side: a scripted answer for exports_query and the progress events it sends. */
function fakeDeps(answer: (emit: (p: unknown) => void) => Promise<unknown>, savePath: string | null = '/tmp/out/r.csv') {
	const calls: { name: string; args?: Record<string, unknown> }[] = [];
	let handler: Handler | null = null;
	let unlistened = 0;
	let clock = 1000;
	const deps: ExportDeps = {
		invoke: vi.fn(async (name: string, args?: Record<string, unknown>) => {
			calls.push({ name, args });
			if (name === 'exports_query') return answer((p) => handler?.({ payload: p }));
			if (name === 'files_open_folder') throw { code: 'EXPORT_001', message: 'no opener' };
			return null;
		}) as ExportDeps['invoke'],
		listen: vi.fn(async (_name: string, h: Handler) => {
			handler = h;
			return () => {
				unlistened++;
				handler = null;
			};
		}) as ExportDeps['listen'],
		saveFile: vi.fn(async () => savePath),
		copy: vi.fn(async () => {}),
		now: () => (clock += 250),
		log: vi.fn()
	};
	return { deps, calls, unlistened: () => unlistened };
}

const request = { connectionId: 'c1', databaseName: 'public', query: 'SELECT * FROM t', format: 'csv', pageRows: 10 };

describe('query export', () => {
	it('sends the statement with the CSV options and follows progress to success', async () => {
		const f = fakeDeps(async (emit) => {
			emit({ rowsExported: 0, totalRows: 0, tableName: 'query_result' });
			emit({ rowsExported: 1234, totalRows: 1234, tableName: 'query_result' });
			return null;
		});
		const store = new QueryExportStore(f.deps);
		await store.start(request);
		expect(f.deps.saveFile).toHaveBeenCalledWith(
			expect.objectContaining({ defaultPath: 'query_results.csv', filters: [{ name: 'CSV', extensions: ['csv'] }] })
		);
		expect(f.calls[0]).toEqual({
			name: 'exports_query',
			args: {
				connectionId: 'c1',
				query: 'SELECT * FROM t',
				databaseName: 'public',
				format: 'csv',
				options: { filePath: '/tmp/out/r.csv', jobId: expect.any(String), csvOptions: { delimiter: ',', quoteChar: '"', lineBreak: '\r\n', includeHeaders: true } }
			}
		});
		expect(store.status).toBe('success');
		expect(store.result).toMatchObject({ success: true, rowsExported: 1234, outputPath: '/tmp/out/r.csv', durationMs: 250 });
		expect(f.unlistened()).toBe(1);
		expect(progressTitle(store.status)).toBe('Export Complete');
	});

	it('tells a cancel (QUERY_002) from a failure', async () => {
		const cancelled = new QueryExportStore(fakeDeps(async () => Promise.reject({ code: 'QUERY_002', message: 'Query was cancelled' })).deps);
		await cancelled.start({ ...request, format: 'excel' });
		expect(cancelled.status).toBe('cancelled');
		expect(progressTitle(cancelled.status)).toBe('Export Cancelled');
		expect(cancelled.result?.cancelled).toBe(true);

		const failed = new QueryExportStore(fakeDeps(async () => Promise.reject({ code: 'QUERY_001', message: 'relation "t" does not exist' })).deps);
		await failed.start(request);
		expect(failed.status).toBe('error');
		expect(failed.error).toContain('relation "t" does not exist');
		expect(failed.result?.cancelled).toBe(false);
	});

	it('starts nothing without a file, without rows, for an unknown format, or while one runs', async () => {
		const info = vi.spyOn(toastStore, 'info');
		const error = vi.spyOn(toastStore, 'error');
		const none = fakeDeps(async () => null, null);
		const store = new QueryExportStore(none.deps);
		await store.start(request);
		expect(none.calls).toHaveLength(0);
		expect(store.dialogOpen).toBe(false);
		await store.start({ ...request, pageRows: 0 });
		expect(info).toHaveBeenCalledWith('Nothing to export', 'Query returned no rows');
		await store.start({ ...request, format: 'xlsx' });
		expect(error).toHaveBeenCalledWith('Unsupported export format');

		let release: () => void = () => {};
		const slow = fakeDeps(() => new Promise((r) => (release = () => r(null))));
		const busy = new QueryExportStore(slow.deps);
		const first = busy.start(request);
		await vi.waitFor(() => expect(busy.running).toBe(true));
		await busy.start({ ...request, format: 'json' });
		busy.close(); // not while running
		expect(busy.dialogOpen).toBe(true);
		await busy.cancel();
		release();
		await first;
		expect(slow.calls.map((c) => c.name)).toEqual(['exports_query', 'exports_cancel']);
		// The cancel names the export it means.
		const sent = slow.calls[0]?.args?.options as { jobId?: string };
		expect(sent.jobId).toBeTruthy();
		expect(slow.calls[1]?.args).toEqual({ jobId: sent.jobId });
	});

	it('sends the SQL table name only for SQL, and opens the folder or copies its path', async () => {
		const f = fakeDeps(async () => null, '/home/u/data/out.sql');
		const store = new QueryExportStore(f.deps);
		await store.start({ ...request, format: 'sql', options: { sqlTableName: 'orders' } });
		expect(f.calls[0]?.args?.options).toEqual({ filePath: '/home/u/data/out.sql', jobId: expect.any(String), sqlTableName: 'orders' });
		await store.openFolder();
		expect(f.calls[1]).toEqual({ name: 'files_open_folder', args: { path: '/home/u/data' } });
		expect(f.deps.copy).toHaveBeenCalledWith('/home/u/data');
	});

	it('names the shown result\'s statement, the tab\'s session and a finished kept answer, never the editor text', () => {
		const kept = { statement: 'SELECT * FROM k', resultId: 'r1', streaming: false };
		const cases = [
			// A script's shown statement (the editor holds the UPDATE before it too).
			[{ statement: 'SELECT * FROM t', sessionId: 's1' }, { query: 'SELECT * FROM t', sessionId: 's1' }],
			[{ statement: 'SELECT 1', kept, sessionId: 's1' }, { query: 'SELECT * FROM k', sessionId: 's1', resultId: 'r1' }],
			// Rows still arriving: the core would write only part of them.
			[{ statement: null, kept: { ...kept, streaming: true } }, { query: 'SELECT * FROM k' }],
			[{ statement: undefined }, { query: '' }]
		] as const;
		for (const [shown, expected] of cases) expect(exportSource(shown)).toEqual(expected);
	});

	it('sends the session and the kept answer with the export, and shows the core\'s refusal in the dialog', async () => {
		const refusal =
			'This result came from a statement that may change data; exporting it would run it again. Run a SELECT to export its rows.';
		const f = fakeDeps(async () => Promise.reject({ code: 'EXPORT_001', message: refusal }));
		const store = new QueryExportStore(f.deps);
		await store.start({ ...request, format: 'json', query: 'UPDATE t SET a = 1 RETURNING *', sessionId: 's1', resultId: 'r1' });
		expect(f.calls[0]?.args).toMatchObject({ query: 'UPDATE t SET a = 1 RETURNING *', options: { sessionId: 's1', resultId: 'r1' } });
		expect(store.status).toBe('error');
		expect(store.dialogOpen).toBe(true);
		expect(store.error).toBe(refusal);
		expect(store.result?.errorMessage).toBe(refusal);
	});

	it('labels', () => {
		expect(progressLine(null)).toBe('Running query…');
		expect(progressLine({ rowsExported: 1500, totalRows: 1500, tableName: 'query_result' })).toBe('Writing 1,500 rows…');
		expect([exportDuration(999), exportDuration(1500), exportDuration(61_000)]).toEqual(['999ms', '1.5s', '1m 1s']);
		expect(parentFolder('/a/b/c.csv')).toBe('/a/b');
	});
});
