/**
 * Rename, drop and truncate from the object list. The schema always travels
 * apart from the name (null where the engine has none), so that a dot inside
 * a name can never point the statement at another object.
 */
import { invokeCommand } from '$lib/client/invoke';
import type { TableEntry } from '$lib/stores/workspace.svelte';
import { invalidateDatabaseCaches } from './database-service';

/** The object list's key: schema, name and signature apart (a dotted name never collides). */
export function tableEntryKey(entry: TableEntry): string {
	return JSON.stringify([entry.schema ?? null, entry.name, entry.signature ?? null]);
}

const DROP_TYPES = new Set(['table', 'view', 'materialized_view', 'function', 'procedure']);

function dropType(entry: TableEntry): string {
	const type = String(entry.type ?? 'table').toLowerCase();
	return DROP_TYPES.has(type) ? type : 'table';
}

export async function renameTable(connectionId: string, database: string, entry: TableEntry, newName: string): Promise<void> {
	await invokeCommand('tables_rename', {
		connectionId,
		databaseName: database,
		schema: entry.schema ?? null,
		oldName: entry.name,
		newName
	});
	invalidateDatabaseCaches(connectionId, database);
}

export async function dropTable(connectionId: string, database: string, entry: TableEntry): Promise<void> {
	await invokeCommand('tables_drop', {
		connectionId,
		databaseName: database,
		schema: entry.schema ?? null,
		table: entry.name,
		tableType: dropType(entry),
		signature: entry.signature ?? null
	});
	invalidateDatabaseCaches(connectionId, database);
}

export interface TruncateOptions {
	restartIdentity: boolean;
	cascade: boolean;
	disableFkChecks: boolean;
}

export const NO_TRUNCATE_OPTIONS: TruncateOptions = { restartIdentity: false, cascade: false, disableFkChecks: false };

/** The switches the engine offers, each as chosen; the others always false. */
export function truncateOptionsFor(kinds: readonly string[], chosen: Partial<TruncateOptions>): TruncateOptions {
	const on = (k: keyof TruncateOptions) => kinds.includes(k) && chosen[k] === true;
	return { restartIdentity: on('restartIdentity'), cascade: on('cascade'), disableFkChecks: on('disableFkChecks') };
}

export async function truncateTable(
	connectionId: string,
	database: string,
	entry: TableEntry,
	options: TruncateOptions = NO_TRUNCATE_OPTIONS
): Promise<void> {
	await invokeCommand('tables_truncate', {
		connectionId,
		databaseName: database,
		schema: entry.schema ?? null,
		table: entry.name,
		options: { ...options }
	});
	invalidateDatabaseCaches(connectionId, database);
}
