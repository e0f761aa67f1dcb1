/**
 * Turning pending edits into statements and running them. One UPDATE per
 * edited row (all its changed cells at once, so a changed key column cannot
 * strand the row's other changes), one DELETE per deleted row, one INSERT per
 * new row; each must affect exactly one row.
 */
import type { ColumnMeta, EngineAdapter, Statement, TableRef } from '$lib/engines/types';
import type { PendingChanges } from './pending-edits.svelte';

export interface PlannedStatement {
	kind: 'update' | 'delete' | 'insert';
	rowId: string;
	statement: Statement;
}

export interface CommitTarget {
	adapter: EngineAdapter;
	table: TableRef;
	database: string | null;
	columns: ColumnMeta[];
	/** Loaded values of a row, by grid row id, when the page still holds it (document stores keep value wrappers). */
	originalOf?: (rowId: string) => Record<string, unknown> | undefined;
}

export function buildCommitPlan(changes: PendingChanges, target: CommitTarget): PlannedStatement[] {
	const { adapter, table, database, columns } = target;
	const newIds = new Set(changes.newRows.map((r) => r.id));
	const byRow = new Map<string, { key: Record<string, unknown>; values: Record<string, unknown> }>();
	for (const change of changes.cellChanges) {
		if (newIds.has(change.rowId)) continue;
		const entry = byRow.get(change.rowId) ?? { key: change.key, values: {} };
		entry.values[change.columnField] = change.newValue;
		byRow.set(change.rowId, entry);
	}
	const plan: PlannedStatement[] = [];
	for (const [rowId, { key, values }] of byRow)
		plan.push({
			kind: 'update',
			rowId,
			statement: adapter.buildUpdateRowQuery({ table, database, key, values, columns, original: target.originalOf?.(rowId) })
		});
	for (const row of changes.deletedRows)
		plan.push({ kind: 'delete', rowId: row.rowId, statement: adapter.buildDeleteRowQuery({ table, database, key: row.key, columns }) });
	for (const row of changes.newRows) {
		// Only the fields the user set: the others keep the column defaults (serials, time stamps).
		const values = Object.fromEntries(Object.entries(row.data).filter(([, v]) => v !== undefined));
		plan.push({ kind: 'insert', rowId: row.id, statement: adapter.buildInsertRowQuery({ table, database, values, columns }) });
	}
	return plan;
}

export interface ExecutedStatement {
	totalRows?: number;
	error?: string | null;
}

/** What a rollback says: `kept` when the server could not undo every change (a table of a non-transactional engine). */
export interface RollbackOutcome {
	kept?: string | null;
}

export interface Transaction {
	begin(): Promise<void>;
	commit(): Promise<void>;
	rollback(): Promise<RollbackOutcome | void>;
	/** Runs inside a transaction the tab already holds: its end is the user's. */
	held?: boolean;
}

/** The savepoint statements of an SQL dialect: set, release (none on SQL Server) and roll back to. */
export function savepointStatements(dialect: EngineAdapter['sqlDialect']): { set: string; release: string | null; rollback: string } | null {
	const name = 'korvanest_grid_edits';
	switch (dialect) {
		case 'postgres':
		case 'mysql':
		case 'sqlite':
			return { set: `SAVEPOINT ${name}`, release: `RELEASE SAVEPOINT ${name}`, rollback: `ROLLBACK TO SAVEPOINT ${name}` };
		case 'mssql':
			return { set: `SAVE TRANSACTION ${name}`, release: null, rollback: `ROLLBACK TRANSACTION ${name}` };
		default:
			return null;
	}
}

/**
 * The edits' all-or-nothing inside a transaction the tab already holds (one
 * the user began with BEGIN): a savepoint before the first edit, released
 * after the last, rolled back to at a failure. The held transaction is never
 * committed or rolled back here, and its earlier work survives a failure.
 */
export function heldTransaction(
	dialect: EngineAdapter['sqlDialect'],
	run: (sql: string) => Promise<unknown>
): Transaction | null {
	const sp = savepointStatements(dialect);
	if (!sp) return null;
	return {
		held: true,
		begin: async () => void (await run(sp.set)),
		commit: async () => {
			if (sp.release) await run(sp.release);
		},
		rollback: async () => {
			const undone = (await run(sp.rollback)) as { kept?: string } | null | undefined;
			if (sp.release) await run(sp.release);
			return { kept: undone?.kept ?? null };
		}
	};
}

export class CommitError extends Error {
	constructor(
		message: string,
		readonly failedIndex: number,
		readonly applied: number
	) {
		super(message);
		this.name = 'CommitError';
	}
}

function describe(p: PlannedStatement): string {
	return p.kind === 'insert' ? 'the new row' : p.kind === 'delete' ? 'the deleted row' : 'the edited row';
}

/** "Edit 3 of 5 (the edited row)": names the edit a failure belongs to. */
export function editName(plan: PlannedStatement[], index: number): string {
	const p = plan[index];
	return `Edit ${index + 1} of ${plan.length}${p ? ` (${describe(p)})` : ''}`;
}

function checkOne(p: PlannedStatement, result: ExecutedStatement, requireOne: boolean): string | null {
	if (result.error) return result.error;
	if (!requireOne || result.totalRows === undefined) return null;
	if (result.totalRows === 1) return null;
	if (result.totalRows === 0)
		return `No row matched ${describe(p)}: it was changed or deleted since it was loaded. Refresh and try again.`;
	return `${result.totalRows} rows matched ${describe(p)} where exactly one was expected.`;
}

/**
 * Runs the plan. In a transaction, any failure or a row count other than one
 * rolls everything back and nothing is applied. Without one, each statement
 * stands alone: `onApplied` drops it from the pending edits at once, so a
 * retry after a failure does not repeat what already ran.
 */
export async function runCommitPlan(
	plan: PlannedStatement[],
	options: {
		execute: (statement: Statement) => Promise<ExecutedStatement>;
		transaction?: Transaction | null;
		/** Runs the whole plan at once, all or nothing (the back end's own transaction). */
		batch?: ((statements: Statement[]) => Promise<void>) | null;
		onApplied: (p: PlannedStatement) => void;
		requireOneRow?: boolean;
	}
): Promise<void> {
	const requireOne = options.requireOneRow ?? true;
	const tx = options.transaction;
	if (!tx && options.batch) {
		try {
			await options.batch(plan.map((p) => p.statement));
		} catch (error) {
			const message = error instanceof Error ? error.message : String((error as { message?: unknown })?.message ?? error);
			const index = (error as { failedIndex?: unknown })?.failedIndex;
			const failed = typeof index === 'number' && index >= 0 && index < plan.length ? index : -1;
			throw new CommitError(failed >= 0 ? `${editName(plan, failed)} failed: ${message}` : message, failed, 0);
		}
		for (const p of plan) options.onApplied(p);
		return;
	}
	if (tx) {
		await tx.begin();
		for (const [i, p] of plan.entries()) {
			let problem: string | null;
			try {
				problem = checkOne(p, await options.execute(p.statement), requireOne);
			} catch (error) {
				problem = error instanceof Error ? error.message : String((error as { message?: unknown })?.message ?? error);
			}
			if (problem !== null) {
				let kept: string | null = null;
				try {
					kept = (await tx.rollback())?.kept ?? null;
				} catch (rollbackError) {
					console.error('Failed to roll back the commit', rollbackError);
				}
				if (kept) {
					// The table cannot roll back: the edits before this one
					// stay applied, and are no longer pending.
					for (const done of plan.slice(0, i)) options.onApplied(done);
					throw new CommitError(`${editName(plan, i)} failed: ${problem} ${kept}${appliedSummary(plan, i)}`, i, i);
				}
				const undone = tx.held
					? ' None of the edits were applied; the open transaction keeps its earlier work.'
					: ' All changes were rolled back.';
				throw new CommitError(`${editName(plan, i)} failed: ${problem}${undone}`, i, 0);
			}
		}
		try {
			await tx.commit();
		} catch (error) {
			// A commit the server refused (a deferred constraint, a lost
			// connection) leaves nothing applied; the transaction is ended so
			// that the next commit can begin one. The edits stay pending.
			try {
				await tx.rollback();
			} catch (rollbackError) {
				console.error('Failed to roll back the commit', rollbackError);
			}
			const message = error instanceof Error ? error.message : String((error as { message?: unknown })?.message ?? error);
			throw new CommitError(`The commit failed: ${message}`, -1, 0);
		}
		for (const p of plan) options.onApplied(p);
		return;
	}
	for (const [i, p] of plan.entries()) {
		let problem: string | null;
		// A statement that changed rows and was then judged wrong (more
		// than one row matched) stays applied: nothing can take it back here.
		let ran = false;
		try {
			const result = await options.execute(p.statement);
			problem = checkOne(p, result, requireOne);
			ran = !result.error && (result.totalRows ?? 0) > 0;
		} catch (error) {
			problem = error instanceof Error ? error.message : String((error as { message?: unknown })?.message ?? error);
		}
		if (problem !== null) {
			if (ran) options.onApplied(p);
			const applied = ran ? i + 1 : i;
			throw new CommitError(`${editName(plan, i)} failed: ${problem}${appliedSummary(plan, applied)}`, i, applied);
		}
		options.onApplied(p);
	}
}

function editList(numbers: number[]): string {
	if (numbers.length === 1) return `edit ${numbers[0]}`;
	return `edits ${numbers.slice(0, -1).join(', ')} and ${numbers[numbers.length - 1]}`;
}

/**
 * After a failure without a transaction: the edits that reached the
 * database and stay there (the first `applied` of the plan), and those
 * that did not and stay pending.
 */
export function appliedSummary(plan: PlannedStatement[], applied: number): string {
	const kept = Array.from({ length: applied }, (_, i) => i + 1);
	const pending = Array.from({ length: plan.length - applied }, (_, i) => applied + i + 1);
	const keptText = kept.length === 0 ? ' No edit was applied.' : ` Applied and kept: ${editList(kept)} of ${plan.length}.`;
	const pendingText = pending.length === 0 ? '' : ` Not applied, still pending: ${editList(pending)}.`;
	return keptText + pendingText;
}
