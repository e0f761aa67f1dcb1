/**
 * Cloning tables from the object list: the new names, the statements each
 * clone runs and the run itself. A clone stays in its source's schema; names
 * reach the statements only through the adapter's quoting, so a dot, quote or
 * space in a name can never point a statement at another object.
 */
import type { EngineAdapter, TableRef } from '$lib/engines/types';
import { qualifiedTableName, type TableEntry } from '$lib/stores/workspace.svelte';

export const DEFAULT_CLONE_SUFFIX = '_copy';

export interface ClonePlanItem {
	source: TableEntry;
	target: TableRef;
	statements: string[];
}

/**
 * The clone of each source. With one source the name typed in "New name" is
 * the name, exactly as typed apart from surrounding blanks; with several each
 * gets the source's name plus the suffix.
 */
export function clonePlan(
	adapter: Pick<EngineAdapter, 'buildCloneQuery'>,
	sources: TableEntry[],
	naming: { newName?: string; suffix: string },
	includeData: boolean
): ClonePlanItem[] {
	return sources.map((source) => {
		const name = sources.length === 1 && naming.newName !== undefined ? naming.newName.trim() : source.name + naming.suffix;
		const target: TableRef = { schema: source.schema ?? null, name };
		const ref: TableRef = { schema: source.schema ?? null, name: source.name };
		return { source, target, statements: name ? adapter.buildCloneQuery(ref, target, { includeData }) : [] };
	});
}

/** Why "Clone" may not run yet, or null: every clone needs a name of its own. */
export function cloneBlockReason(plan: ClonePlanItem[]): string | null {
	if (plan.length === 0) return 'Nothing to clone';
	if (plan.some((p) => !p.target.name)) return 'Enter a name for the copy';
	if (plan.some((p) => p.target.name === p.source.name)) return 'The copy needs a name other than its source';
	const names = new Set<string>();
	for (const p of plan) {
		const key = JSON.stringify([p.target.schema ?? null, p.target.name]);
		if (names.has(key)) return 'Two copies would get the same name';
		names.add(key);
	}
	return null;
}

/** The preview: each table's statements joined by ";" and a line break, tables apart by ";" and a blank line. */
export function clonePreview(plan: ClonePlanItem[]): string {
	return plan
		.filter((p) => p.statements.length > 0)
		.map((p) => p.statements.join(';\n'))
		.join(';\n\n');
}

/** What the name of a clone reads as in the list. */
export function cloneLabel(item: ClonePlanItem): string {
	return qualifiedTableName({ name: item.target.name, schema: item.target.schema ?? null });
}

export interface CloneOutcome {
	cloned: ClonePlanItem[];
	failed: Array<{ item: ClonePlanItem; reason: string }>;
}

/**
 * Runs each table's statements in order; a failing table stops its own
 * statements and the run goes on with the next table.
 */
export async function runClone(plan: ClonePlanItem[], execute: (sql: string) => Promise<void>): Promise<CloneOutcome> {
	const outcome: CloneOutcome = { cloned: [], failed: [] };
	for (const item of plan) {
		try {
			for (const sql of item.statements) await execute(sql);
			outcome.cloned.push(item);
		} catch (error) {
			const reason = error instanceof Error ? error.message : typeof error === 'object' && error && 'message' in error ? String((error as { message: unknown }).message) : String(error);
			outcome.failed.push({ item, reason: reason || 'Unknown error' });
		}
	}
	return outcome;
}

/** "1 table" / "3 tables". */
export function tableCount(n: number): string {
	return `${n} ${n === 1 ? 'table' : 'tables'}`;
}
