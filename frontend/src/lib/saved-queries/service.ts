// The commands behind the Query Manager, the History panel and the Save dialog.
import { invokeQuiet } from '$lib/client/invoke';
import type { HistoryEntry, QueryFolder, QueryLanguage, SavedQuery, SavedQueryTree } from './types';

export const savedQueryCommands = {
	tree: (connectionId?: string | null) => invokeQuiet<SavedQueryTree>('queries_get_tree', { connectionId: connectionId ?? null }),
	// The flat listings the tree is rebuilt from when queries_get_tree fails.
	list: () => invokeQuiet<SavedQuery[]>('queries_list', {}),
	listByConnection: (connectionId: string) => invokeQuiet<SavedQuery[]>('queries_list_by_connection', { connectionId }),
	listFolders: () => invokeQuiet<QueryFolder[]>('queries_folders_list', {}),
	create: (data: { name: string; query: string; queryLanguage?: QueryLanguage; description?: string; folderId?: string | null; position?: number }) =>
		invokeQuiet<SavedQuery>('queries_create', { data }),
	update: (id: string, data: Partial<Pick<SavedQuery, 'name' | 'query' | 'queryLanguage' | 'description' | 'position'>>) =>
		invokeQuiet<SavedQuery>('queries_update', { id, data }),
	// A null folder takes the query out of every folder.
	move: (queryId: string, targetFolderId: string | null) => invokeQuiet<null>('queries_move', { queryId, targetFolderId }),
	duplicate: (id: string) => invokeQuiet<SavedQuery>('queries_duplicate', { id }),
	remove: (id: string) => invokeQuiet<null>('queries_delete', { id }),
	createFolder: (data: { name: string; parentId?: string | null; connectionId?: string | null }) =>
		invokeQuiet<QueryFolder>('queries_folders_create', { data }),
	updateFolder: (id: string, data: Partial<Pick<QueryFolder, 'name' | 'position'>>) =>
		invokeQuiet<QueryFolder>('queries_folders_update', { id, data }),
	// A null parent makes the folder a root folder.
	moveFolder: (folderId: string, targetParentId: string | null) =>
		invokeQuiet<null>('queries_folders_move', { folderId, targetParentId }),
	removeFolder: (id: string) => invokeQuiet<null>('queries_folders_delete', { id })
};

export const historyCommands = {
	list: (connectionId: string) => invokeQuiet<HistoryEntry[]>('history_list', { connectionId, limit: 50, offset: 0 }),
	search: (connectionId: string, searchTerm: string) =>
		invokeQuiet<HistoryEntry[]>('history_search', { connectionId, searchTerm, limit: 100 }),
	clear: (connectionId: string) => invokeQuiet<null>('history_clear', { connectionId }),
	// Re-run without a tab; its outcome reaches the list through the history.
	rerun: (connectionId: string, entry: HistoryEntry) =>
		invokeQuiet('db_queries_execute', {
			connectionId,
			query: entry.query,
			options: { queryId: `history-notab-${Date.now()}`, userAuthored: true, saveToHistory: true, database: entry.database || undefined }
		})
};
