/** Saved connections and groups as last loaded, and the manager's selection. */
import type { ConnectionGroup, SavedConnection } from '$lib/connections/types';

export class ConnectionsStore {
	// The records are replaced as a whole on every reload, never changed in place:
	// plain (not deeply reactive) state spares a large library a proxy per record.
	/** Every group, flattened depth-first (parents before children). */
	connectionGroups = $state.raw<ConnectionGroup[]>([]);
	rootConnections = $state.raw<SavedConnection[]>([]);
	selectedConnectionId = $state<string | null>(null);
	selectedConnectionIds = $state<string[]>([]);
	isLoading = $state(false);
	/** True once a tree has been loaded: until then the manager shows its spinner. */
	loaded = $state(false);
	error = $state<string | null>(null);
	#pendingConnect: string | null = null;

	selectedConnection = $derived.by(() =>
		this.selectedConnectionId === null ? null : this.getConnectionById(this.selectedConnectionId)
	);

	/** All saved connections: root ones first, then group by group. */
	get allConnections(): SavedConnection[] {
		return [...this.rootConnections, ...this.connectionGroups.flatMap((g) => g.connections ?? [])];
	}

	getConnectionById(id: string): SavedConnection | null {
		const root = this.rootConnections.find((c) => c.id === id);
		if (root) return root;
		for (const group of this.connectionGroups) {
			const found = (group.connections ?? []).find((c) => c.id === id);
			if (found) return found;
		}
		return null;
	}

	setConnectionGroups(groups: ConnectionGroup[]): void {
		this.connectionGroups = groups;
	}

	setRootConnections(connections: SavedConnection[]): void {
		this.rootConnections = connections;
	}

	markLoaded(): void {
		this.loaded = true;
	}

	setLoading(loading: boolean): void {
		this.isLoading = loading;
	}

	setError(error: string | null): void {
		this.error = error;
	}

	setSelectedConnectionId(id: string | null): void {
		this.selectedConnectionId = id;
		this.selectedConnectionIds = id === null ? [] : [id];
	}

	/** Changes the focused connection without touching the multi-selection. */
	setFocusedConnectionId(id: string | null): void {
		this.selectedConnectionId = id;
	}

	toggleInSelection(id: string): void {
		this.selectedConnectionIds = this.selectedConnectionIds.includes(id)
			? this.selectedConnectionIds.filter((x) => x !== id)
			: [...this.selectedConnectionIds, id];
	}

	setSelectedConnectionIds(ids: string[]): void {
		this.selectedConnectionIds = [...ids];
	}

	clearSelection(): void {
		this.selectedConnectionId = null;
		this.selectedConnectionIds = [];
	}

	requestConnect(id: string): void {
		this.#pendingConnect = id;
	}

	/** True once for the id whose connect was requested. */
	consumePendingConnect(id: string): boolean {
		if (this.#pendingConnect !== id) return false;
		this.#pendingConnect = null;
		return true;
	}

	reset(): void {
		this.connectionGroups = [];
		this.rootConnections = [];
		this.clearSelection();
		this.isLoading = false;
		this.loaded = false;
		this.error = null;
		this.#pendingConnect = null;
	}
}

export const connectionsStore = new ConnectionsStore();

/** Depth-first, parents before children. */
export function flattenGroups(groups: ConnectionGroup[]): ConnectionGroup[] {
	const out: ConnectionGroup[] = [];
	const walk = (list: ConnectionGroup[]) => {
		for (const group of list) {
			out.push({ ...group, connections: group.connections ?? [] });
			walk(group.children ?? []);
		}
	};
	walk(groups);
	return out;
}
