import type { ExportScope } from '$lib/services/connection-service';
import type { ConnectionGroup, SavedConnection } from '$lib/connections/types';

/** What the manager page does for the tree's rows and menus. */
export interface TreeActions {
	open(connection: SavedConnection): void;
	connect(id: string): void;
	disconnect(id: string): void;
	edit(connection: SavedConnection): void;
	duplicate(id: string): void;
	copyUrl(id: string, includePassword: boolean): void;
	exportConnections(scope: ExportScope): void;
	importConnections(): void;
	deleteConnections(ids: string[]): void;
	newGroup(parentId: string | null): void;
	newConnection(groupId: string | null, fromUrl: boolean): void;
	/** Opens the sample SQLite database (made once, reused after). */
	openSample(): void;
	renameGroup(group: ConnectionGroup): void;
	deleteGroups(ids: string[]): void;
	toggleFavorite(id: string): void;
	moveConnections(ids: string[], targetGroupId: string, position: number): void;
	moveGroup(id: string, targetIndex: number): void;
}
