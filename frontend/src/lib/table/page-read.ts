/**
 * Reading one page of a table for the Data view: whole in the tab's session, or streamed so that the
 * rows show as they are read. SQL engines' pages keep their rows in the core (the grid reads the rows
 * in view); a document store's rows are shaped into columns here and come whole. The stream reads
 * outside the tab's session: when the session holds a transaction or a connection of its own, the
 * core refuses it (RES_003) and, no row having come yet, the page is read in the session, which sees
 * the transaction's own rows. The page's count is read in the session too.
 */
import { normalizeError } from '$lib/client/errors';
import { toGridData, type GridColumn } from '$lib/grid/grid-model';
import type { KeptRows } from '$lib/grid/kept-rows.svelte';
import { keptAnswerOf, STREAM_TIMEOUT_MESSAGE, streamKept } from '$lib/query/kept-stream';
import { streamTablePage, type StreamedPage } from '$lib/query/page-stream';
import { executeQuery, executeQueryKeepingRows } from '$lib/services/query-service';

/** How long a page, a count or an estimate may take, and a stream may stay silent. */
export const TIMEOUT_MS = 60_000;

export function withTimeout<T>(promise: Promise<T>, message: string): Promise<T> {
	let timer: ReturnType<typeof setTimeout>;
	return Promise.race([
		promise.finally(() => clearTimeout(timer)),
		new Promise<T>((_, reject) => (timer = setTimeout(() => reject(new Error(message)), TIMEOUT_MS)))
	]);
}

export type LoadedPage = StreamedPage & { kept: KeptRows | null };

type ExecuteOptions = Parameters<typeof executeQuery>[2] & { queryId: string; tabId: string };

export interface PageRequest {
	connectionId: string;
	sql: string;
	/** The statement's options, the tab's session among them. */
	options: ExecuteOptions;
	/** The rows stay in the core (SQL engines). */
	keeps: boolean;
	/** The rows show as they are read. */
	streamed: boolean;
}

/** The stream under way, for the view's Stop (and a newer load) to close. */
export interface StreamSlot {
	current: { close(): void } | null;
}

export interface PageReadHooks {
	/** A newer load, or the view's end, has overtaken this one. */
	isStale(): boolean;
	/** The kept rows are the ones on screen already. */
	isShown(rows: KeptRows): boolean;
	/** The page's first rows came: rows without a key take the load's mark now, so that their names hold when the page is whole. */
	mark(): void;
	/** Rows streamed so far, to show at once; `columns` null: those shown already. */
	show(columns: GridColumn[] | null, rows: unknown[][], kept: KeptRows | null): void;
	/** The page streams (true) or has stopped streaming (false). */
	streaming(on: boolean): void;
}

/** The page read, and whether its rows took the load's mark; null when the load was overtaken. */
export async function readTablePage(request: PageRequest, slot: StreamSlot, hooks: PageReadHooks): Promise<{ page: LoadedPage; marked: boolean } | null> {
	const { connectionId, sql, options, keeps } = request;
	const readInSession = async (): Promise<LoadedPage> => {
		const run = keeps ? executeQueryKeepingRows : executeQuery;
		const answer = await withTimeout(run(connectionId, sql, options), STREAM_TIMEOUT_MESSAGE);
		const grid = toGridData(answer.resultId ? { ...answer, rows: [], rowKeys: [] } : answer);
		return { result: answer, grid, kept: keptAnswerOf(answer, grid.columns) };
	};
	let marked = false;
	let streamedColumns: GridColumn[] | null = null;
	// The stream keeps the rows in the core: the grid reads the rows in view as they come.
	const streamKeptPage = () =>
		new Promise<LoadedPage>((resolve, reject) => {
			let rowsOf: KeptRows | null = null;
			const stream = streamKept(
				connectionId,
				sql,
				options,
				{
					onStart: (shown, keptRows) => {
						if (hooks.isStale()) return keptRows.close();
						rowsOf = keptRows;
						streamedColumns = shown;
					},
					// The page shown before stays until the new one's first rows can be read.
					onRows: (count) => {
						if (count === 0 || !rowsOf || hooks.isShown(rowsOf) || hooks.isStale()) return;
						marked = true;
						hooks.mark();
						hooks.show(streamedColumns!, [], rowsOf);
					},
					onDone: (total, elapsedMs) =>
						resolve({
							result: { columns: [], rows: [], totalRows: total, executionTime: elapsedMs },
							grid: { columns: streamedColumns ?? [], rows: [], rowKeys: [] },
							kept: rowsOf
						}),
					onError: (code, message) => reject({ code, message })
				},
				{ idleTimeoutMs: TIMEOUT_MS }
			);
			slot.current = {
				close: () => {
					stream.close();
					reject(new Error('cancelled'));
				}
			};
		});
	const readStreamed = async (pending: Promise<LoadedPage>, mine: StreamSlot['current']): Promise<LoadedPage | null> => {
		try {
			return await pending;
		} catch (error) {
			if (normalizeError(error).code !== 'RES_003' || marked) throw error;
			if (hooks.isStale()) return null;
			return await readInSession();
		} finally {
			if (slot.current === mine) slot.current = null;
			hooks.streaming(false);
		}
	};
	let page: LoadedPage | null;
	if (request.streamed && keeps) {
		hooks.streaming(true);
		const pending = streamKeptPage();
		page = await readStreamed(pending, slot.current);
	} else if (request.streamed) {
		const stream = streamTablePage(connectionId, sql, options, {
			isStale: hooks.isStale,
			onRows: (shownColumns, sofar) => {
				if (!marked) {
					marked = true;
					hooks.mark();
				}
				// The stream hands the same column list each frame: set again, it would
				// have every column-bound part of the view worked out anew for nothing.
				const changed = shownColumns !== streamedColumns;
				if (changed) streamedColumns = shownColumns;
				// Read only, as every page this view is given.
				hooks.show(changed ? shownColumns : null, sofar as unknown[][], null);
			}
		});
		slot.current = stream;
		hooks.streaming(true);
		page = await readStreamed(stream.result.then((p) => ({ ...p, kept: null })), stream);
	} else page = await readInSession();
	return page ? { page, marked } : null;
}

/** The count statement's answer as a number (0 where it gives none). */
export async function readRowCount(connectionId: string, sql: string, options: Parameters<typeof executeQuery>[2]): Promise<number> {
	const result = await withTimeout(executeQuery(connectionId, sql, options), 'Count query timeout - server not responding');
	const first = result.rows?.[0] as unknown;
	const raw = Array.isArray(first) ? first[0] : (first as Record<string, unknown> | undefined)?.count;
	const n = Number(raw);
	return Number.isFinite(n) ? n : 0;
}
