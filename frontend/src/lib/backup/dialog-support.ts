/** Pieces both backup dialogs share: the database list and the start folder. */
import type { SavedConnection } from '$lib/connections/types';
import type { RunDeps } from './backup-operation.svelte';

export function parentFolder(path: string): string {
	const cut = Math.max(path.lastIndexOf('/'), path.lastIndexOf('\\'));
	return cut > 0 ? path.slice(0, cut) : '';
}

export interface DatabaseChoice {
	databases: string[];
	selected: string | null;
	warning: string | null;
}

/**
 * The databases to offer: the engine's list with the configured database
 * preselected when listed (else the first); without a list, the configured
 * database and a warning saying so.
 */
export async function loadDatabases(deps: RunDeps, connection: SavedConnection, lists: boolean, preferred?: string | null): Promise<DatabaseChoice> {
	const configured = connection.config?.database || null;
	if (!lists) return { databases: [], selected: null, warning: null };
	try {
		const names = await deps.invoke<string[]>('cli_databases_list', { connectionId: connection.id });
		const pick = [preferred, configured].find((d) => d && names.includes(d)) ?? names[0] ?? null;
		return { databases: names, selected: pick, warning: null };
	} catch {
		if (configured) {
			return { databases: [configured], selected: configured, warning: `Could not load database list. Using ${configured} from connection config.` };
		}
		const warning =
			connection.type === 'mongodb'
				? 'Could not load database list. Backup will include all databases.'
				: 'Could not load database list. Connect to the server first to select a database.';
		return { databases: [], selected: null, warning };
	}
}

/** The remembered folder, else the downloads folder, else the home folder. */
export async function startFolder(deps: RunDeps, remembered: string | null): Promise<string> {
	if (remembered) return remembered;
	for (const directory of ['download', 'home']) {
		try {
			const dir = await deps.invoke<string>('plugin:path|resolve_directory', { directory });
			if (dir) return dir;
		} catch {
			// the next one
		}
	}
	return '';
}
