/** Ids of the connections opened last, most recent first, in local storage. */
import { readJson, StorageKeys, writeJson } from '$lib/client/storage';

export const MAX_RECENT = 8;

export function readRecentIds(): string[] {
	const raw = readJson(StorageKeys.recentConnections);
	return Array.isArray(raw) ? raw.filter((x): x is string => typeof x === 'string').slice(0, MAX_RECENT) : [];
}

export class RecentConnectionsStore {
	ids = $state<string[]>(readRecentIds());

	reload(): void {
		this.ids = readRecentIds();
	}

	add(id: string): void {
		this.#write([id, ...this.ids.filter((x) => x !== id)].slice(0, MAX_RECENT));
	}

	remove(id: string): void {
		if (this.ids.includes(id)) this.#write(this.ids.filter((x) => x !== id));
	}

	#write(ids: string[]): void {
		this.ids = ids;
		writeJson(StorageKeys.recentConnections, ids);
	}
}

export const recentConnections = new RecentConnectionsStore();
