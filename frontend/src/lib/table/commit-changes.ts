/**
 * Applying a table's staged edits: all or nothing on every SQL engine, in the tab's session (begin,
 * statements, commit), or without one in a transaction of the back end's own on a connection of its
 * own. Either way each value is bound by its column's type and each statement must change one row;
 * never statement by statement, where a failure at the third edit would leave the first two applied.
 * A transaction the tab already holds is joined, not committed: the edits go in under a savepoint,
 * and its end stays the user's.
 */
import { heldTransaction, runCommitPlan, type PlannedStatement } from '$lib/editing/commit';
import { pendingEditStore } from '$lib/editing/pending-edits.svelte';
import { commitsInTransaction } from '$lib/editing/transaction-mode';
import type { EngineAdapter } from '$lib/engines/types';
import { executeInTransaction, executeQuery, executeTransactional, tabSessionManager } from '$lib/services/query-service';

export interface CommitScope {
	adapter: EngineAdapter;
	tabId: string;
	connectionId: string;
	database: string;
	/** The table as the execution log names it. */
	contextTable: string;
}

/**
 * Runs the plan; each statement applied leaves the pending edits. `acceptedNoRollback`: the user was
 * told the table cannot roll back, and the edits run one by one outside a transaction, so that a
 * failure can say exactly which of them reached the table. Resolves to whether the edits went into a
 * transaction the tab held (they take effect when it is committed); throws where the plan failed.
 */
export async function applyCommitPlan(statements: PlannedStatement[], scope: CommitScope, acceptedNoRollback: boolean): Promise<boolean> {
	const { adapter, tabId, connectionId, database } = scope;
	let session = tabSessionManager.getSessionForTab(tabId);
	const sql = commitsInTransaction(adapter);
	const useTx = !!session && sql;
	const useBatch = !session && sql && !acceptedNoRollback;
	const tableContext = { database, table: scope.contextTable };
	const held =
		useTx && session && (await tabSessionManager.isInTransaction(tabId))
			? heldTransaction(adapter.sqlDialect, (text) => executeTransactional(session!, text, { database, tabId }))
			: null;
	await runCommitPlan(statements, {
		execute: (s) =>
			useTx && session
				? executeTransactional(session, s.sql, { database, params: s.params, tabId, tableContext })
				: executeQuery(connectionId, s.sql, {
						params: s.params,
						tabId,
						tableContext,
						autoLimit: { mode: 'disabled' },
						database
					}),
		transaction: acceptedNoRollback
			? null
			: held
			? held
			: useTx
			? {
					// An expired session is renewed here, before any statement ran.
					begin: async () => void (session = await tabSessionManager.beginTransaction(tabId)),
					commit: async () => void (await tabSessionManager.commitTransaction(tabId)),
					rollback: async () => (await tabSessionManager.rollbackTransaction(tabId)) ?? undefined
				}
			: null,
		batch: useBatch
			? (list) =>
					executeInTransaction(connectionId, list, {
						database,
						tabId,
						tableContext,
						expectedRows: 1
					})
			: null,
		onApplied: (p) => pendingEditStore.dropApplied(p)
	});
	return held !== null;
}
