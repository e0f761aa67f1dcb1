/** What the Structure view tells the user before and after a batch of statements runs. */
import { isDestructiveStatement, isUnsupportedStatement } from './ddl';

export interface ApplyChangesResult {
	success: boolean;
	statementsExecuted: number;
	statementsTotal: number;
	failedStatementIndex: number | null;
	error: string | null;
	/** The batch ran in one transaction that was rolled back: nothing it did was kept. */
	rolledBack?: boolean;
}

export interface PreviewSummary {
	runnable: number;
	unsupported: number;
	destructive: number;
	/** "Submit" needs the user's acknowledgement first. */
	needsAcknowledgement: boolean;
	countLabel: string;
}

export function summarize(statements: string[]): PreviewSummary {
	const unsupported = statements.filter(isUnsupportedStatement).length;
	const destructive = statements.filter(isDestructiveStatement).length;
	const runnable = statements.length - unsupported;
	return {
		runnable,
		unsupported,
		destructive,
		needsAcknowledgement: destructive > 0 && unsupported === 0,
		countLabel: `${runnable} DDL statement${runnable === 1 ? '' : 's'} to execute`
	};
}

export function canSubmit(summary: PreviewSummary, acknowledged: boolean): boolean {
	return summary.runnable > 0 && summary.unsupported === 0 && (!summary.needsAcknowledgement || acknowledged);
}

export interface ApplyOutcome {
	kind: 'success' | 'partial' | 'failed';
	title: string;
	message?: string;
	/** Reload the structure (the database may hold some of the changes). */
	reload: boolean;
	/** Keep the pending changes. */
	keepChanges: boolean;
}

const plural = (n: number) => (n === 1 ? '' : 's');

export function applyOutcome(result: ApplyChangesResult): ApplyOutcome {
	if (result.success) return { kind: 'success', title: 'Structure changes applied', reload: true, keepChanges: false };
	const total = result.statementsTotal;
	const at = result.failedStatementIndex;
	const error = result.error || 'Unknown error';
	const where = at === null || at === undefined ? '' : ` (statement ${at + 1} of ${total})`;
	if (result.rolledBack) {
		// What ran was undone with the rest: the table is as it was.
		return {
			kind: 'failed',
			title: 'Failed to apply structure changes',
			message: `${error}${where}. The changes were rolled back: nothing was changed.`,
			reload: false,
			keepChanges: true
		};
	}
	if (result.statementsExecuted > 0)
		return {
			kind: 'partial',
			title: 'Structure changes partially applied',
			message: `${result.statementsExecuted} of ${total} statement${plural(total)} ran before an error${where}: ${error}. Reloading structure.`,
			reload: true,
			keepChanges: true
		};
	return { kind: 'failed', title: 'Failed to apply structure changes', message: `${error}${where}`, reload: false, keepChanges: true };
}
