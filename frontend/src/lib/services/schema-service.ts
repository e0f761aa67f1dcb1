/** Database schemas for the workspace, cached for five minutes per connection and database. */
import { invokeCommand, invokeQuiet } from '$lib/client/invoke';

export const SCHEMA_TTL_MS = 300_000;

export type DatabaseSchema = Record<string, unknown>;

export function createSchemaService(now: () => number = Date.now) {
	const cache = new Map<string, { schema: DatabaseSchema; at: number }>();
	const key = (connectionId: string, database: string) => `${connectionId}:${database}`;

	return {
		async getForDatabase(connectionId: string, database: string): Promise<DatabaseSchema> {
			const entry = cache.get(key(connectionId, database));
			if (entry && now() - entry.at < SCHEMA_TTL_MS) return entry.schema;
			const schema = await invokeCommand<DatabaseSchema>('schemas_get', { connectionId, database });
			cache.set(key(connectionId, database), { schema, at: now() });
			return schema;
		},
		async refreshForDatabase(connectionId: string, database: string): Promise<DatabaseSchema> {
			cache.delete(key(connectionId, database));
			const schema = await invokeCommand<DatabaseSchema>('schemas_refresh', { connectionId, database });
			cache.set(key(connectionId, database), { schema, at: now() });
			return schema;
		},
		async clearCache(connectionId?: string, database?: string): Promise<void> {
			if (connectionId && database) cache.delete(key(connectionId, database));
			else if (connectionId) {
				for (const k of [...cache.keys()]) if (k.startsWith(`${connectionId}:`)) cache.delete(k);
			} else cache.clear();
			try {
				await invokeQuiet('schemas_clear_cache', { connectionId: connectionId ?? null, database: database ?? null });
			} catch (error) {
				console.warn('Failed to clear the schema cache', error);
			}
		}
	};
}

export type SchemaService = ReturnType<typeof createSchemaService>;
