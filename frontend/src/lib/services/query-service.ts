/** Statement execution, cancellation and per-tab back-end sessions. */
import { checkResultContract, invokeCommand, invokeQuiet } from '$lib/client/invoke';
import { normalizeError } from '$lib/client/errors';
import type { QueryParam } from '$lib/engines/types';
import type { PageResult } from '$lib/stores/tabs.svelte';
import { sessionIdFor } from '$lib/query/query-text';
import { createOrderedChannel, type OrderedChannel } from '$lib/client/channel';
import { toastStore } from '$lib/stores/toasts.svelte';
import type { CutCell } from '$lib/grid/kept-rows.svelte';

export type AutoLimit = { mode: 'explicit'; value: number } | { mode: 'disabled' } | { mode: 'fromPreference' };

export interface ExecuteOptions {
	queryId?: string;
	sessionId?: string;
	params?: QueryParam[];
	autoLimit?: AutoLimit;
	offset?: number;
	saveToHistory?: boolean;
	tabId?: string;
	tableContext?: { database: string; table: string };
	userAuthored?: boolean;
	database?: string;
}

export interface QueryResult extends PageResult {
	error?: string;
	kind?: string;
	warnings?: string[];
	/** After a statement that changed the tab's session (USE, SET search_path): where the session now is. */
	sessionDatabase?: string;
	/** A ROLLBACK (or ROLLBACK TO SAVEPOINT) that could not undo everything: what stays. */
	kept?: string;
	sessionSchema?: string;
	/** A write's outcome as the server words it, where it says more than one count (MariaDB's "Rows matched: …  Changed: …"). */
	info?: string;
	/** The rows are kept in the core (an answer above a page, asked with keepRows): read them by this id. */
	resultId?: string;
	/** Cells of the first rows given as previews. */
	cut?: CutCell[];
}

/** Runs one statement; `quiet` leaves failures to the caller instead of a notice. */
export async function executeQuery(
	connectionId: string,
	query: string,
	options: ExecuteOptions,
	quiet = true
): Promise<QueryResult> {
	const args = {
		connectionId,
		query,
		options: { saveToHistory: false, userAuthored: false, ...options }
	};
	const result = quiet
		? await invokeQuiet<QueryResult>('db_queries_execute', args)
		: await invokeCommand<QueryResult>('db_queries_execute', args);
	return checkResultContract(result);
}

/**
 * The same for a view that reads kept rows: an answer above a page keeps its
 * rows in the core and carries `resultId` with its first rows (see keptAnswerOf).
 */
export async function executeQueryKeepingRows(connectionId: string, query: string, options: ExecuteOptions): Promise<QueryResult> {
	const result = await invokeQuiet<QueryResult>('db_queries_execute', {
		connectionId,
		query,
		keepRows: true,
		options: { saveToHistory: false, userAuthored: false, ...options }
	});
	return checkResultContract(result);
}

/** Cancels a running query; its own failures are of no interest. */
export async function cancelQuery(queryId: string | null | undefined): Promise<void> {
	if (!queryId) return;
	try {
		await invokeQuiet('db_queries_cancel', { queryId });
	} catch {
		// the query may have finished already
	}
}

/**
 * Runs statements in one transaction of the back end's own: each with its
 * bound values, each required to change exactly `expectedRows` rows. Any
 * failure or other count rolls the whole batch back and is thrown.
 */
export async function executeInTransaction(
	connectionId: string,
	statements: { sql: string; params: QueryParam[] }[],
	options: { database?: string; tabId?: string; tableContext?: { database: string; table: string }; expectedRows?: number }
): Promise<void> {
	const result = await invokeQuiet<{ success: boolean; error?: string | null; results?: unknown[]; rolledBack?: boolean }>('db_queries_execute_in_transaction', {
		connectionId,
		queries: statements.map((s) => s.sql),
		statementOptions: statements.map((s) => ({ params: s.params, tableContext: options.tableContext })),
		expectedRows: options.expectedRows,
		database: options.database,
		saveToHistory: false,
		tabId: options.tabId
	});
	// The core says whether the server undid everything (a non-transactional
	// table or an implicit commit keeps some of it); its error then says what stays.
	if (!result?.success)
		throw new BatchError(
			result?.rolledBack === false
				? `Transaction failed: ${result?.error ?? 'Unknown error'}`
				: `Transaction failed and was rolled back: ${result?.error ?? 'Unknown error'}`,
			result?.results?.length ?? -1
		);
}

/** A rolled-back batch; `failedIndex` is the statement that failed (-1 when unknown). */
export class BatchError extends Error {
	constructor(
		message: string,
		readonly failedIndex: number
	) {
		super(message);
		this.name = 'BatchError';
	}
}

export async function executeTransactional(
	sessionId: string,
	query: string,
	options: { database?: string; params?: QueryParam[]; tabId?: string; tableContext?: { database: string; table: string } }
): Promise<QueryResult> {
	const result = await invokeQuiet<QueryResult>('sessions_execute_query_transactional', {
		sessionId,
		query,
		database: options.database,
		params: options.params ?? [],
		tabId: options.tabId,
		// Binds each value by its column's type (a uuid key as a uuid).
		tableContext: options.tableContext
	});
	checkResultContract(result);
	if (result?.error) throw new Error(result.error);
	return result;
}

/** The back-end session each workspace tab owns, by tab id. */
export class TabSessionManager {
	#sessions = new Map<string, string>();
	#pending = new Map<string, Promise<string>>();
	#connections = new Map<string, string>();

	async createSessionForTab(tab: { id: string; connectionId: string }): Promise<string> {
		const sessionId = sessionIdFor(tab.id);
		try {
			// Quiet: a back end without sessions must not raise a notice on every tab.
			await invokeQuiet('sessions_create', { sessionId });
			await invokeQuiet('sessions_set_connection', { sessionId, connectionId: tab.connectionId });
		} catch (error) {
			console.error(`Failed to create session for tab ${tab.id}:`, error);
			throw error;
		}
		this.#sessions.set(tab.id, sessionId);
		this.#connections.set(tab.id, tab.connectionId);
		return sessionId;
	}

	getSessionForTab(tabId: string): string | undefined {
		return this.#sessions.get(tabId);
	}

	getOrCreateSessionForTab(tab: { id: string; connectionId: string }): Promise<string> {
		const existing = this.#sessions.get(tab.id);
		if (existing) return Promise.resolve(existing);
		const pending = this.#pending.get(tab.id);
		if (pending) return pending;
		const made = this.createSessionForTab(tab).finally(() => this.#pending.delete(tab.id));
		this.#pending.set(tab.id, made);
		return made;
	}

	async closeSessionForTab(tabId: string): Promise<void> {
		const sessionId = this.#sessions.get(tabId);
		if (!sessionId) return;
		try {
			if (await invokeCommand<boolean>('sessions_is_in_transaction', { sessionId })) {
				const ended = await invokeQuiet<{ rolledBack: boolean; kept: string | null } | null>(
					'sessions_rollback_transaction',
					{ sessionId }
				);
				// A table that cannot roll back (MyISAM) keeps the closed tab's changes: the user is told what stays.
				if (ended?.kept) toastStore.warning('The closed tab\'s transaction was not fully rolled back', ended.kept);
			}
			await invokeCommand('sessions_close', { sessionId });
		} catch (error) {
			console.error(`Failed to close session for tab ${tabId}:`, error);
		} finally {
			this.#sessions.delete(tabId);
			this.#connections.delete(tabId);
		}
	}

	#session(tabId: string): string {
		const sessionId = this.#sessions.get(tabId);
		if (!sessionId) throw new Error(`No session found for tab ${tabId}`);
		return sessionId;
	}

	/**
	 * Begins the tab's transaction. A session the back end no longer knows
	 * (it expired while the tab sat idle) is made anew, once, before anything
	 * ran in it; answers the session id the statements must use.
	 */
	async beginTransaction(tabId: string): Promise<string> {
		const sessionId = this.#session(tabId);
		try {
			await invokeQuiet('sessions_begin_transaction', { sessionId });
			return sessionId;
		} catch (error) {
			const connectionId = this.#connections.get(tabId);
			if (normalizeError(error).code !== 'SESSION_002' || !connectionId) throw error;
		}
		try {
			await invokeQuiet('sessions_close', { sessionId });
		} catch {
			// already gone
		}
		this.#sessions.delete(tabId);
		const renewed = await this.createSessionForTab({ id: tabId, connectionId: this.#connections.get(tabId)! });
		await invokeQuiet('sessions_begin_transaction', { sessionId: renewed });
		return renewed;
	}
	/** Whether the tab's session holds an open transaction (one typed BEGIN began); false without a session. */
	async isInTransaction(tabId: string): Promise<boolean> {
		const sessionId = this.#sessions.get(tabId);
		if (!sessionId) return false;
		try {
			return (await invokeQuiet<boolean>('sessions_is_in_transaction', { sessionId })) === true;
		} catch {
			// An unknown session holds nothing; the begin that follows renews it.
			return false;
		}
	}
	commitTransaction(tabId: string): Promise<unknown> {
		return invokeQuiet('sessions_commit_transaction', { sessionId: this.#session(tabId) });
	}
	/** `kept` says what stays when the server could not undo every change (a MyISAM table). */
	rollbackTransaction(tabId: string): Promise<{ rolledBack: boolean; kept: string | null } | null> {
		return invokeQuiet('sessions_rollback_transaction', { sessionId: this.#session(tabId) });
	}
	/**
	 * A database picked for the tab. The core decides where it applies: in the
	 * tab's own session (answered with the session's database), or, answered
	 * null, on the connection, which the caller then switches.
	 */
	async useDatabase(tabId: string, database: string): Promise<string | null> {
		const sessionId = this.#sessions.get(tabId);
		if (!sessionId) return null;
		const answer = await invokeQuiet<{ database: string | null }>('sessions_use_database', { sessionId, database });
		return answer?.database ?? null;
	}
}

export const tabSessionManager = new TabSessionManager();

/** Where the core finds the statements of a text (UTF-16 offsets, as the editor counts). */
export interface ScriptStatements {
	statements: { start: number; end: number }[];
	/** The statement the cursor is in; null without a cursor or a statement. */
	atCursor: number | null;
	/** Why the text cannot be cut into statements (a client-side construct); null otherwise. */
	refused: string | null;
}

export async function scriptStatements(connectionId: string, query: string, cursor?: number): Promise<ScriptStatements> {
	return invokeQuiet<ScriptStatements>('db_queries_script_statements', { connectionId, query, cursor });
}

export interface ScriptOutcome {
	index: number;
	start: number;
	end: number;
	sql: string;
	status: 'ok' | 'error' | 'cancelled' | 'skipped';
	kind: string | null;
	rowsAffected: number | null;
	/** The server's own words about a write, where it says more than a count (absent otherwise). */
	info?: string | null;
	rowsReturned: number | null;
	executionTimeMs: number;
	error: { code: string; message: string } | null;
	/** A rollback that could not undo every change: what stays (absent from older answers). */
	kept?: string | null;
	/** In the command's answer only, not in its progress events. */
	result?: QueryResult | null;
}

export interface ScriptRunResult {
	statements: ScriptOutcome[];
	cancelled: boolean;
	/** The last statement that returned rows: the one the grid shows. */
	lastResultIndex: number | null;
}

/**
 * Runs a script statement by statement; `onOutcome` sees each statement's
 * outcome as soon as it has ended. Statement failures are outcomes, not errors.
 */
export async function executeScript(
	connectionId: string,
	query: string,
	options: ExecuteOptions & { continueOnError?: boolean },
	onOutcome?: (outcome: ScriptOutcome) => void
): Promise<ScriptRunResult> {
	const { continueOnError = false, ...rest } = options;
	let stream: OrderedChannel<{ type: string; data: ScriptOutcome }> | null = null;
	if (onOutcome) {
		try {
			stream = createOrderedChannel((message) => {
				if (message?.type === 'statement') onOutcome(message.data);
			});
		} catch {
			stream = null; // no progress without the desktop runtime; the answer still comes
		}
	}
	try {
		const run = await invokeQuiet<ScriptRunResult>('db_queries_execute_script', {
			connectionId,
			query,
			continueOnError,
			options: { saveToHistory: false, userAuthored: true, ...rest },
			...(stream ? { onEvent: stream.channel } : {})
		});
		for (const outcome of run.statements) if (outcome.result) checkResultContract(outcome.result);
		return run;
	} finally {
		stream?.close();
	}
}

