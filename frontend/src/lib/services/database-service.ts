/**
 * Listings the workspace reads often, behind caches: databases, tables, table
 * size and estimated row count. Each entry is tagged by its connection (and
 * database) so that a change can drop exactly what it touched.
 */
import { createCachedFetcher, SCHEMA_CACHE_PROFILE } from '$lib/client/cached-fetcher';
import { invokeQuiet } from '$lib/client/invoke';
import type { TableEntry } from '$lib/stores/workspace.svelte';

const db = (database?: string | null) => database || 'default';
const schemaOf = (schema?: string | null) => schema || 'default';

export const databasesFetcher = createCachedFetcher(
	(connectionId: string, queryId?: string) =>
		invokeQuiet<string[]>('databases_list', { connectionId, queryId }),
	{
		...SCHEMA_CACHE_PROFILE,
		keyFn: (connectionId) => `databases:${connectionId}`,
		tags: (connectionId) => [`conn:${connectionId}`]
	}
);

export const tablesFetcher = createCachedFetcher(
	(connectionId: string, database: string | null, includeSystemSchemas: boolean, queryId?: string) =>
		invokeQuiet<TableEntry[]>('tables_list', { connectionId, database, includeSystemSchemas, queryId }),
	{
		...SCHEMA_CACHE_PROFILE,
		keyFn: (connectionId, database, system) =>
			`tables:${connectionId}:${db(database)}:${system ? 'sys' : 'user'}`,
		tags: (connectionId, database) => [`conn:${connectionId}`, `db:${connectionId}:${db(database)}`]
	}
);

export const tableInfoFetcher = createCachedFetcher(
	async (connectionId: string, table: string, schema?: string | null) => {
		const info = await invokeQuiet<{ size?: number | null } | null>('tables_get_info', {
			connectionId,
			table,
			schema
		});
		return info?.size ?? null;
	},
	{
		...SCHEMA_CACHE_PROFILE,
		keyFn: (connectionId, table, schema) => `tableinfo:${connectionId}:${schemaOf(schema)}:${table}`,
		tags: (connectionId) => [`conn:${connectionId}`]
	}
);

export const estimatedCountFetcher = createCachedFetcher(
	(connectionId: string, table: string, schema?: string | null, tabId?: string) =>
		invokeQuiet<number | null>('tables_get_estimated_count', { connectionId, table, schema, tabId }),
	{
		...SCHEMA_CACHE_PROFILE,
		keyFn: (connectionId, table, schema) => `estcount:${connectionId}:${schemaOf(schema)}:${table}`,
		tags: (connectionId) => [`conn:${connectionId}`]
	}
);

const ALL = [databasesFetcher, tablesFetcher, tableInfoFetcher, estimatedCountFetcher];

export function invalidateConnectionCaches(connectionId: string): void {
	for (const fetcher of ALL) fetcher.invalidateTag(`conn:${connectionId}`);
}

export function invalidateDatabaseCaches(connectionId: string, database: string | null): void {
	tablesFetcher.invalidateTag(`db:${connectionId}:${db(database)}`);
	tableInfoFetcher.invalidateTag(`conn:${connectionId}`);
	estimatedCountFetcher.invalidateTag(`conn:${connectionId}`);
}
