/**
 * What a run of the query editor sends: the core says where the statements
 * of the text lie (one place decides, the script splitter); the page only
 * picks by its answer.
 */
import { counted } from '$lib/client/plural';
import type { ScriptOutcome, ScriptStatements } from '$lib/services/query-service';

export type RunTarget = { kind: 'statement'; sql: string } | { kind: 'script'; sql: string } | { kind: 'refused'; message: string };

export type AskStatements = (text: string, cursor?: number) => Promise<ScriptStatements>;

/**
 * Ctrl+Enter: a selection runs as it is (as a script when it holds several
 * statements); without one, the statement the cursor is in. A text of one
 * statement, or a failed question, runs whole, as a single statement always
 * did. A text the core refuses to cut (a client command such as DELIMITER)
 * is not sent at all: the server would read it as one broken statement.
 */
export async function chooseRunTarget(text: string, selection: string, cursor: number | null, ask: AskStatements): Promise<RunTarget> {
	const chosen = selection.trim() ? selection : text;
	let found: ScriptStatements;
	try {
		found = await ask(chosen, selection.trim() || cursor === null ? undefined : cursor);
	} catch {
		return { kind: 'statement', sql: chosen.trim() };
	}
	if (found.refused) return { kind: 'refused', message: found.refused };
	if (found.statements.length <= 1) return { kind: 'statement', sql: chosen.trim() };
	if (selection.trim()) return { kind: 'script', sql: selection };
	const at = found.atCursor === null ? undefined : found.statements[found.atCursor];
	if (!at) return { kind: 'statement', sql: chosen.trim() };
	return { kind: 'statement', sql: text.slice(at.start, at.end).trim() };
}

/** One line of a statement's text for the outcome list: blanks collapsed, cut at `max` characters. */
export function abbreviateStatement(sql: string, max = 80): string {
	const line = sql.replace(/\s+/g, ' ').trim();
	return line.length > max ? `${line.slice(0, max - 1)}…` : line;
}

const rowCount = (n: number) => counted(n, 'row');

/**
 * What a write did, in one wording for every place that shows it: the
 * server's own line where it says more than one number (MariaDB counts the
 * rows an UPDATE matched: "Rows matched: 10  Changed: 0  Warnings: 0"), else
 * "3 rows affected".
 */
export function writeCountText(rowsAffected: number, info?: string | null): string {
	return info?.trim() || `${rowCount(rowsAffected)} affected`;
}

/** What a statement that returned no rows says, when it says anything: a write's count. */
export function noRowsNote(result: { kind?: string; totalRows?: number; info?: string } | null | undefined): string | null {
	if (!result || (result.kind !== 'write' && result.kind !== 'ddl')) return null;
	return writeCountText(result.totalRows ?? 0, result.info);
}

/** "3 rows affected", "1 row returned", "not run", the error's text… */
export function outcomeSummary(outcome: ScriptOutcome): string {
	switch (outcome.status) {
		case 'skipped':
			return 'not run';
		case 'cancelled':
			return 'cancelled';
		case 'error':
			return outcome.error?.message ?? 'failed';
		default:
			// A rollback that could not undo everything says what stays, in the core's words.
			if (outcome.kept) return outcome.kept;
			if (outcome.rowsAffected !== null) return writeCountText(outcome.rowsAffected, outcome.info);
			if (outcome.rowsReturned !== null) return `${rowCount(outcome.rowsReturned)} returned`;
			return 'done';
	}
}

/** The result sets of an answer: itself, then those a CALL answered after it. */
export function resultSetsOf<T extends object>(result: T | null | undefined): T[] {
	if (!result) return [];
	const more = (result as { moreResults?: unknown }).moreResults;
	return [result, ...(Array.isArray(more) ? (more as T[]) : [])];
}

/** "Result 2 · 3 rows" */
export function resultSetLabel(result: { rows?: unknown[] }, index: number): string {
	return `Result ${index + 1} · ${rowCount(result.rows?.length ?? 0)}`;
}
