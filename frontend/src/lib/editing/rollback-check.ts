import { invokeCommand } from '$lib/client/invoke';

/**
 * The back end's note for a table whose engine cannot roll back (MyISAM and
 * the like): the one check the import uses too. Null when the table can roll
 * back, or when the answer cannot be had (not knowing is no reason to stop).
 */
export async function rollbackWarning(connectionId: string, database: string | null, table: string): Promise<string | null> {
	try {
		const answer = await invokeCommand<{ warning?: string | null } | null>('imports_check_target', {
			connectionId,
			database: database ?? undefined,
			tableName: table
		});
		return answer?.warning ?? null;
	} catch {
		return null;
	}
}
