/**
 * Whether a table's pending edits commit as one transaction. The commit path
 * and the query tab's indicator both ask here, so they cannot disagree.
 */
export interface DialectOwner {
	sqlDialect: string | null;
}

/** Edits of engines with an SQL dialect run in one transaction; the others go statement by statement. */
export function commitsInTransaction(adapter: DialectOwner): boolean {
	return adapter.sqlDialect !== null;
}

export type TransactionMode = 'on' | 'off' | 'na';

export function transactionMode(adapter: DialectOwner, useTransactions: boolean): TransactionMode {
	if (!commitsInTransaction(adapter)) return 'na';
	return useTransactions ? 'on' : 'off';
}

export const TRANSACTION_MODE_TITLES: Record<TransactionMode, string> = {
	on: 'Transactional — pending changes commit atomically. Click to open Settings.',
	off: 'Non-transactional — statements run individually. Click to open Settings.',
	na: 'Transactions not supported on this database.'
};
