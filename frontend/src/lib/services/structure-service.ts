/** Table structure (columns, indexes, keys) as the table view needs it, cached per table. */
import { invokeQuiet } from '$lib/client/invoke';
import type { RelationalStructureLike } from '$lib/editing/row-identity';

export interface TableStructureAnswer {
	type: 'Relational' | 'Document' | 'KeyValue' | string;
	data: RelationalStructureLike & {
		foreignKeys?: Array<{ name: string; columns: string[]; referencedTable: string; referencedColumns: string[] }>;
		columns?: Array<{ name: string; dataType?: string; nullable?: boolean; isPrimaryKey?: boolean; isUnique?: boolean; autoIncrement?: boolean; isIdentity?: boolean }>;
	};
}

const cache = new Map<string, { value: TableStructureAnswer; at: number }>();
const TTL_MS = 300_000;

/**
 * The structure of one table. The schema goes apart from the name when the
 * object has one: either may hold dots, and only the two parts apart name one
 * table for certain (public."a.b" beside a.b).
 */
export async function getTableStructure(
	connectionId: string,
	databaseName: string,
	table: string,
	schema: string | null = null
): Promise<TableStructureAnswer> {
	const text = schema ? `${schema}.${table}` : table;
	// Keyed by the joined text (what invalidation names), then by the parts.
	const key = `table_metadata:${connectionId}:${databaseName}:${text}\u0000${JSON.stringify([schema, table])}`;
	const hit = cache.get(key);
	if (hit && Date.now() - hit.at < TTL_MS) return hit.value;
	const args = schema ? { connectionId, databaseName, table, schema, queryId: null } : { connectionId, databaseName, table, queryId: null };
	const value = await invokeQuiet<TableStructureAnswer>('structures_get_table', args);
	cache.set(key, { value, at: Date.now() });
	return value;
}

export function invalidateTableStructure(connectionId: string, databaseName?: string, table?: string): void {
	const prefix = `table_metadata:${connectionId}:${databaseName ?? ''}${databaseName && table ? `:${table}` : ''}`;
	for (const key of [...cache.keys()]) if (key.startsWith(prefix)) cache.delete(key);
}
