/**
 * A small LRU cache in front of a listing command: entries expire after `ttl`,
 * are served stale and refreshed in the background after `staleTime`, and
 * concurrent calls for one key share one request.
 */

export interface CachedFetcherOptions<A extends unknown[]> {
	maxSize: number;
	ttl: number;
	staleTime?: number;
	staleWhileRevalidate?: boolean;
	fallbackToStale?: boolean;
	deduplication?: boolean;
	keyFn?: (...args: A) => string;
	tags?: (...args: A) => string[];
	onEvict?: (key: string) => void;
	now?: () => number;
}

interface Entry<T> {
	value: T;
	storedAt: number;
	tags: string[];
	hits: number;
}

export const PENDING_FORGET_MS = 30_000;

export interface CachedFetcher<A extends unknown[], T> {
	(...args: A): Promise<T>;
	refresh(...args: A): Promise<T>;
	set(key: string, value: T, tags?: string[]): void;
	get(key: string): T | undefined;
	clear(): void;
	/** Drops every key beginning with `prefix` (all when empty). */
	invalidate(prefix?: string): void;
	invalidateTag(tag: string): void;
	keyOf(...args: A): string;
	readonly size: number;
}

export function createCachedFetcher<A extends unknown[], T>(
	fetch: (...args: A) => Promise<T>,
	options: CachedFetcherOptions<A>
): CachedFetcher<A, T> {
	const now = options.now ?? Date.now;
	const entries = new Map<string, Entry<T>>();
	const pending = new Map<string, { promise: Promise<T>; startedAt: number }>();
	const keyOf = (...args: A) => (options.keyFn ? options.keyFn(...args) : JSON.stringify(args));

	const evict = (key: string) => {
		if (entries.delete(key)) options.onEvict?.(key);
	};

	const store = (key: string, value: T, tags: string[]) => {
		entries.delete(key);
		while (entries.size >= options.maxSize) {
			const oldest = entries.keys().next().value as string | undefined;
			if (oldest === undefined) break;
			evict(oldest);
		}
		entries.set(key, { value, storedAt: now(), tags, hits: 0 });
	};

	const shared = (key: string, run: () => Promise<T>): Promise<T> => {
		if (!options.deduplication) return run();
		const t = now();
		for (const [k, p] of pending) if (t - p.startedAt > PENDING_FORGET_MS) pending.delete(k);
		const existing = pending.get(key);
		if (existing) return existing.promise;
		const promise = run().finally(() => {
			if (pending.get(key)?.promise === promise) pending.delete(key);
		});
		pending.set(key, { promise, startedAt: t });
		return promise;
	};

	const load = (key: string, tags: string[], args: A) =>
		shared(key, async () => {
			const value = await fetch(...args);
			store(key, value, tags);
			return value;
		});

	const fetcher = (async (...args: A): Promise<T> => {
		const key = keyOf(...args);
		const tags = options.tags ? options.tags(...args) : [];
		const entry = entries.get(key);
		const age = entry ? now() - entry.storedAt : Infinity;
		if (entry && age <= options.ttl) {
			entry.hits += 1;
			entries.delete(key);
			entries.set(key, entry);
			if (options.staleWhileRevalidate && options.staleTime !== undefined && age > options.staleTime) {
				shared(`${key}:refresh`, async () => {
					const value = await fetch(...args);
					store(key, value, tags);
					return value;
				}).catch((error: unknown) => console.warn('Background refresh failed for', key, error));
			}
			return entry.value;
		}
		try {
			return await load(key, tags, args);
		} catch (error) {
			const stale = entries.get(key);
			if (options.fallbackToStale && stale) {
				console.warn('Returning stale data for', key);
				return stale.value;
			}
			throw error;
		}
	}) as CachedFetcher<A, T>;

	fetcher.refresh = (...args: A) => {
		evict(keyOf(...args));
		return fetcher(...args);
	};
	fetcher.set = (key, value, tags = []) => store(key, value, tags);
	fetcher.get = (key) => {
		const entry = entries.get(key);
		return entry && now() - entry.storedAt <= options.ttl ? entry.value : undefined;
	};
	fetcher.clear = () => {
		for (const key of [...entries.keys()]) evict(key);
		pending.clear();
	};
	fetcher.invalidate = (prefix = '') => {
		for (const key of [...entries.keys()]) if (key.startsWith(prefix)) evict(key);
	};
	fetcher.invalidateTag = (tag) => {
		for (const [key, entry] of [...entries]) if (entry.tags.includes(tag)) evict(key);
	};
	fetcher.keyOf = keyOf;
	Object.defineProperty(fetcher, 'size', { get: () => entries.size });
	return fetcher;
}

/** The profile of the schema listings. */
export const SCHEMA_CACHE_PROFILE = {
	maxSize: 100,
	ttl: 600_000,
	staleTime: 300_000,
	staleWhileRevalidate: true,
	fallbackToStale: true,
	deduplication: true
} as const;
