/**
 * A table page read through `db_queries_execute_stream`: the rows come in
 * batches and are handed to the view at most once a frame, so that a large
 * page shows its first rows at once and the window keeps drawing while the
 * rest arrives. Resolves with the whole page as `db_queries_execute` would
 * answer it.
 */
import { createOrderedChannel } from '$lib/client/channel';
import { invokeQuiet } from '$lib/client/invoke';
import { prefixView } from '$lib/grid/prefix-view';
import { toGridData, type GridColumn, type GridData, type ResultColumnLike } from '$lib/grid/grid-model';
import type { ExecuteOptions, QueryResult } from '$lib/services/query-service';

export type PageStreamMessage =
	| {
			type: 'meta';
			data: { columns?: ResultColumnLike[]; page?: number; pageSize?: number; estimatedCount?: number | null; autoLimitApplied?: number | boolean | null };
	  }
	| { type: 'rows'; data: { rows?: unknown[]; rowKeys?: string[] } }
	| { type: 'done'; data: { totalStreamed?: number; elapsedMs?: number } }
	| { type: 'error'; data: { code?: string; message?: string } };

export interface PageStreamHooks {
	/** True once the view has moved on (a newer load, the view closed): the stream then fails with "cancelled". */
	isStale(): boolean;
	/**
	 * The rows so far, at most once a frame while they arrive: a list of its own each
	 * time, which stays as it was handed (a view of the stream's buffer, made without
	 * copying it).
	 */
	onRows(columns: GridColumn[], rows: readonly unknown[][]): void;
	/** Runs a callback before the next frame; `requestAnimationFrame` by default. */
	frame?: (callback: () => void) => void;
	/** A stream that sends nothing for this long fails with a timeout (default 60 s). */
	idleTimeoutMs?: number;
	/** How long the answer of the command may come before its last message (default 5 s). */
	lastMessageGraceMs?: number;
}

export interface StreamedPage {
	/** The page as `db_queries_execute` answers it (for its warnings and counts). */
	result: QueryResult;
	/** Its columns and rows as the grid holds them. */
	grid: GridData;
}

export interface PageStream {
	result: Promise<StreamedPage>;
	/** Stops listening at once; the result then fails with "cancelled". */
	close(): void;
}

export const STREAM_TIMEOUT_MESSAGE = 'Request timeout - server not responding';

const defaultFrame = (callback: () => void) => {
	if (typeof requestAnimationFrame === 'function') requestAnimationFrame(() => callback());
	else setTimeout(callback, 16);
};

export function streamTablePage(
	connectionId: string,
	query: string,
	options: ExecuteOptions & { queryId: string; tabId: string },
	hooks: PageStreamHooks
): PageStream {
	if (!options.tabId) throw new Error('Streaming load requires a tabId for buffer routing');
	const frame = hooks.frame ?? defaultFrame;
	const idleMs = hooks.idleTimeoutMs ?? 60_000;
	const graceMs = hooks.lastMessageGraceMs ?? 5_000;

	let resolve!: (value: StreamedPage) => void;
	let reject!: (reason: unknown) => void;
	const result = new Promise<StreamedPage>((ok, fail) => {
		resolve = ok;
		reject = fail;
	});

	let metaColumns: ResultColumnLike[] | null = null;
	let columns: GridColumn[] = [];
	const rows: unknown[][] = [];
	const rowKeys: string[] = [];
	let estimatedCount: number | null | undefined;
	let autoLimitApplied = false;
	let settled = false;
	let flushQueued = false;
	let shownCount = -1;
	let idleTimer: ReturnType<typeof setTimeout> | undefined;
	let graceTimer: ReturnType<typeof setTimeout> | undefined;

	const flush = () => {
		flushQueued = false;
		if (settled || rows.length === shownCount) return;
		if (hooks.isStale()) return fail(new Error('cancelled'));
		shownCount = rows.length;
		hooks.onRows(columns, prefixView(rows));
	};
	const queueFlush = () => {
		if (flushQueued) return;
		flushQueued = true;
		frame(flush);
	};
	const armIdle = () => {
		clearTimeout(idleTimer);
		idleTimer = setTimeout(() => fail(new Error(STREAM_TIMEOUT_MESSAGE)), idleMs);
	};
	const finish = () => {
		settled = true;
		clearTimeout(idleTimer);
		clearTimeout(graceTimer);
		channel.close();
	};
	function fail(reason: unknown) {
		if (settled) return;
		finish();
		reject(reason);
	}

	const channel = createOrderedChannel<PageStreamMessage>(
		(message) => {
			if (settled) return;
			if (hooks.isStale()) return fail(new Error('cancelled'));
			armIdle();
			switch (message.type) {
				case 'meta': {
					metaColumns = message.data.columns ?? [];
					columns = toGridData({ columns: metaColumns, rows: [] }).columns;
					estimatedCount = message.data.estimatedCount;
					autoLimitApplied = !!message.data.autoLimitApplied;
					break;
				}
				case 'rows': {
					const batch = message.data.rows ?? [];
					if (batch.length === 0) break;
					// Cells as the execute road gives them (bytes as hex, documents as rows of the columns).
					const grid = toGridData({ columns: metaColumns ?? [], rows: batch });
					if (columns.length === 0) columns = grid.columns;
					for (const row of grid.rows) rows.push(row);
					for (const key of message.data.rowKeys ?? []) rowKeys.push(key);
					queueFlush();
					break;
				}
				case 'done': {
					finish();
					resolve({
						result: {
							columns: metaColumns ?? [],
							rows,
							rowKeys,
							totalRows: rows.length,
							rowsInPage: rows.length,
							estimatedCount,
							autoLimitApplied,
							executionTime: message.data.elapsedMs ?? 0
						},
						grid: { columns, rows, rowKeys }
					});
					break;
				}
				case 'error': {
					const { code, message: text } = message.data;
					fail({ code: code ?? 'SYS_009', message: text || code || 'stream failed' });
					break;
				}
			}
		},
		(message) => message.type === 'done' || message.type === 'error'
	);

	armIdle();
	invokeQuiet('db_queries_execute_stream', {
		connectionId,
		query,
		onEvent: channel.channel,
		options: { ...options, saveToHistory: false, userAuthored: false }
	}).then(
		() => {
			// The core answers after its last message; should that never come, the stream failed.
			if (!settled) graceTimer = setTimeout(() => fail({ code: 'SYS_009', message: 'stream finished without a buffer' }), graceMs);
		},
		(error) => fail(error)
	);

	return { result, close: () => fail(new Error('cancelled')) };
}
