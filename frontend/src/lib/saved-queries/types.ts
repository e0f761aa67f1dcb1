// Saved queries, folders and history entries as the back end answers them.
export type QueryLanguage = 'sql' | 'mongodb' | 'redis' | 'cql' | 'elasticsearch';

export interface SavedQuery {
	id: string;
	name: string;
	query: string;
	queryLanguage: QueryLanguage;
	description?: string;
	folderId?: string;
	position?: number;
	tags: string[];
	createdAt: string;
	updatedAt: string;
}

export interface QueryFolder {
	id: string;
	name: string;
	parentId?: string;
	connectionId?: string;
	position?: number;
	expanded?: boolean;
	createdAt: string;
	updatedAt: string;
}

export interface SavedQueryTree {
	folders: QueryFolder[];
	queries: SavedQuery[];
}

export interface HistoryEntry {
	id: string;
	connectionId: string;
	database: string;
	query: string;
	executedAt: string;
	rowCount?: number;
	executionTime?: number;
	status: 'success' | 'error' | 'cancelled' | 'timeout';
	error?: string;
}

export const DEFAULT_FOLDER_ID = 'default-uncategorized';
