// The saved queries and folders shared by the Query Manager and the Save dialog.
import { savedQueryCommands } from './service';
import type { QueryFolder, SavedQuery } from './types';

class SavedQueriesStore {
	folders = $state<QueryFolder[]>([]);
	queries = $state<SavedQuery[]>([]);
	loading = $state(false);
	error = $state<string | null>(null);
	loaded = $state(false);
	// Bumped by others (a save from the editor) to make the Query Manager reload.
	refreshTrigger = $state(0);

	async load(connectionId?: string | null): Promise<void> {
		this.loading = true;
		this.error = null;
		try {
			const tree = await savedQueryCommands.tree(connectionId);
			this.folders = tree.folders;
			this.queries = tree.queries;
			this.loaded = true;
		} catch (e) {
			console.error('Failed to load queries:', e);
			try {
				const [queries, folders] = await Promise.all([
					connectionId ? savedQueryCommands.listByConnection(connectionId) : savedQueryCommands.list(),
					savedQueryCommands.listFolders()
				]);
				this.folders = folders;
				this.queries = queries;
				this.loaded = true;
			} catch (fallbackError) {
				console.error('Failed to load queries (fallback):', fallbackError);
				this.error = (fallbackError as { message?: string })?.message || 'Failed to load queries';
			}
		} finally {
			this.loading = false;
		}
	}

	addQuery(q: SavedQuery): void {
		this.queries = [...this.queries.filter((x) => x.id !== q.id), q];
	}

	addFolder(f: QueryFolder): void {
		this.folders = [...this.folders.filter((x) => x.id !== f.id), f];
	}

	requestRefresh(): void {
		this.refreshTrigger += 1;
	}
}

export const savedQueriesStore = new SavedQueriesStore();
