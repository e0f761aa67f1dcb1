/** The user's order of the hot bar's items, in local storage. */
import { readJson, StorageKeys, writeJson } from '$lib/client/storage';

function readOrder(): string[] {
	const raw = readJson(StorageKeys.hotbarOrder);
	return Array.isArray(raw) ? raw.filter((x): x is string => typeof x === 'string') : [];
}

/** Stored ids first in stored order, then the rest in their previous order. */
export function applyOrder<T>(items: T[], order: string[], idOf: (item: T) => string): T[] {
	if (order.length === 0) return items;
	const rank = new Map(order.map((id, i) => [id, i]));
	const known = items.filter((item) => rank.has(idOf(item)));
	known.sort((a, b) => (rank.get(idOf(a)) ?? 0) - (rank.get(idOf(b)) ?? 0));
	return [...known, ...items.filter((item) => !rank.has(idOf(item)))];
}

export class HotbarOrderStore {
	order = $state<string[]>(readOrder());

	setOrder(ids: string[]): void {
		this.order = [...ids];
		writeJson(StorageKeys.hotbarOrder, this.order);
	}

	sort<T>(items: T[], idOf: (item: T) => string): T[] {
		return applyOrder(items, this.order, idOf);
	}
}

export const hotbarOrderStore = new HotbarOrderStore();
