/**
 * Page fetches and counts of a query tab. Each tab has one active-id slot: a
 * new fetch or count cancels what the slot held, and an answer whose id no
 * longer owns the slot is dropped, so the screen shows only the latest outcome.
 */
import { normalizeError } from '$lib/client/errors';
import { invokeQuiet } from '$lib/client/invoke';
import { cancelQuery, executeQuery, executeQueryKeepingRows, tabSessionManager, type QueryResult } from '$lib/services/query-service';
import { tabsStore, type TabsStore } from '$lib/stores/tabs.svelte';
import { countQueryId, pageQueryId } from './query-text';

export interface FetchContext {
	tabId: string;
	connectionId: string;
	database: string;
	query: string;
	page: number;
	pageSize: number;
}

export type FetchOutcome =
	| { kind: 'result'; result: QueryResult; elapsedMs: number }
	| { kind: 'dropped' }
	| { kind: 'cancelled' }
	| { kind: 'error'; message: string };

const isCancel = (message: string) => /cancelled|canceled/i.test(message);

function takeSlot(store: TabsStore, tabId: string, queryId: string): void {
	const previous = store.setPaginationActiveQueryId(tabId, queryId);
	if (previous && previous !== queryId) void cancelQuery(previous);
}

function ownsSlot(store: TabsStore, tabId: string, queryId: string): boolean {
	return store.getTab(tabId)?.settings.queryPagination?.activeQueryId === queryId;
}

export async function fetchQueryPage(ctx: FetchContext, store: TabsStore = tabsStore): Promise<FetchOutcome> {
	const queryId = pageQueryId(ctx.tabId);
	takeSlot(store, ctx.tabId, queryId);
	const started = performance.now();
	try {
		// A page above what the tab takes whole comes back with its rows kept in the core (resultId).
		const result = await executeQueryKeepingRows(ctx.connectionId, ctx.query, {
			queryId,
			sessionId: tabSessionManager.getSessionForTab(ctx.tabId),
			autoLimit: { mode: 'explicit', value: ctx.pageSize },
			offset: (ctx.page - 1) * ctx.pageSize,
			saveToHistory: ctx.page === 1,
			tabId: ctx.tabId,
			userAuthored: true,
			database: ctx.database
		});
		// The moment the answer is in the page: a user-timing mark that the grid benchmark reads.
		performance.mark('korvanest:query-page-answer', { detail: { tabId: ctx.tabId, rows: result.rows?.length ?? 0 } });
		if (!ownsSlot(store, ctx.tabId, queryId)) {
			// Nobody will read the rows the core kept for it.
			if (result.resultId) void invokeQuiet('db_results_close', { resultId: result.resultId }).catch(() => undefined);
			return { kind: 'dropped' };
		}
		const elapsedMs = performance.now() - started;
		store.setPaginationActiveQueryId(ctx.tabId, null);
		store.recordPageResult(ctx.tabId, ctx.page, result, Math.round(elapsedMs));
		return { kind: 'result', result, elapsedMs };
	} catch (error) {
		const owned = ownsSlot(store, ctx.tabId, queryId);
		if (owned) store.setPaginationActiveQueryId(ctx.tabId, null);
		const message = normalizeError(error).message;
		if (isCancel(message)) return { kind: 'cancelled' };
		if (!owned) return { kind: 'dropped' };
		store.setPaginationError(ctx.tabId, message);
		return { kind: 'error', message };
	}
}

/** Counts the rows of the tab's statement; the count takes the slot, so it cancels a fetch in flight. */
export async function fetchQueryCount(
	ctx: Omit<FetchContext, 'page' | 'pageSize'> & { countSql: string },
	store: TabsStore = tabsStore
): Promise<number | null> {
	const queryId = countQueryId(ctx.tabId);
	takeSlot(store, ctx.tabId, queryId);
	try {
		const result = await executeQuery(ctx.connectionId, ctx.countSql, {
			queryId,
			sessionId: tabSessionManager.getSessionForTab(ctx.tabId),
			tabId: ctx.tabId,
			autoLimit: { mode: 'disabled' },
			userAuthored: true,
			database: ctx.database
		});
		if (!ownsSlot(store, ctx.tabId, queryId)) return null;
		store.setPaginationActiveQueryId(ctx.tabId, null);
		const first = (result.rows?.[0] as unknown[] | undefined)?.[0];
		const count = Number(first);
		const actual = Number.isFinite(count) ? count : 0;
		store.updateQueryPaginationMeta(ctx.tabId, { actualCount: actual });
		return actual;
	} catch (error) {
		if (ownsSlot(store, ctx.tabId, queryId)) store.setPaginationActiveQueryId(ctx.tabId, null);
		const message = normalizeError(error).message;
		if (!isCancel(message)) console.error('[queryExecution] COUNT(*) failed:', error);
		return null;
	}
}

/** "Stop loading": cancels whatever the slot holds. */
export function cancelActiveQuery(tabId: string, store: TabsStore = tabsStore): void {
	const previous = store.setPaginationActiveQueryId(tabId, null);
	void cancelQuery(previous);
}
