import { describe, expect, it, vi } from 'vitest';
import { createCachedFetcher } from './cached-fetcher';

function setup(options: Partial<Parameters<typeof createCachedFetcher<[string], string>>[1]> = {}) {
	let t = 0;
	const fetch = vi.fn(async (id: string) => `${id}@${t}`);
	const fetcher = createCachedFetcher<[string], string>(fetch, {
		maxSize: 3,
		ttl: 1000,
		deduplication: true,
		now: () => t,
		...options
	});
	return { fetcher, fetch, at: (ms: number) => (t = ms) };
}

describe('cached fetcher', () => {
	it('serves a live entry and fetches again after the ttl', async () => {
		const { fetcher, fetch, at } = setup();
		expect(await fetcher('a')).toBe('a@0');
		at(1000);
		expect(await fetcher('a')).toBe('a@0');
		at(1001);
		expect(await fetcher('a')).toBe('a@1001');
		expect(fetch).toHaveBeenCalledTimes(2);
	});

	it('evicts the least recently used key when full', async () => {
		const onEvict = vi.fn();
		const { fetcher, fetch } = setup({ onEvict });
		await fetcher('a');
		await fetcher('b');
		await fetcher('c');
		await fetcher('a'); // a is now the most recently used
		await fetcher('d');
		expect(onEvict).toHaveBeenCalledWith(fetcher.keyOf('b'));
		expect(fetcher.size).toBe(3);
		fetch.mockClear();
		await fetcher('a');
		await fetcher('c');
		await fetcher('d');
		expect(fetch).not.toHaveBeenCalled();
		await fetcher('b');
		expect(fetch).toHaveBeenCalledTimes(1);
	});

	it('shares one request between concurrent calls for a key', async () => {
		const { fetcher, fetch } = setup();
		const [x, y] = await Promise.all([fetcher('a'), fetcher('a')]);
		expect(x).toBe(y);
		expect(fetch).toHaveBeenCalledTimes(1);
	});

	it('serves stale data at once and refreshes it in the background', async () => {
		const { fetcher, fetch, at } = setup({ staleTime: 500, staleWhileRevalidate: true });
		await fetcher('a');
		at(600);
		expect(await fetcher('a')).toBe('a@0');
		await vi.waitFor(() => expect(fetcher.get(fetcher.keyOf('a'))).toBe('a@600'));
		expect(fetch).toHaveBeenCalledTimes(2);
	});

	it('falls back to an expired entry when the fetch fails', async () => {
		const { fetcher, fetch, at } = setup({ fallbackToStale: true });
		vi.spyOn(console, 'warn').mockImplementation(() => {});
		await fetcher('a');
		at(5000);
		fetch.mockRejectedValueOnce(new Error('down'));
		expect(await fetcher('a')).toBe('a@0');
		fetch.mockRejectedValueOnce(new Error('down'));
		await expect(fetcher('b')).rejects.toThrow('down');
	});

	it('drops entries by tag and by prefix', async () => {
		const { fetcher, fetch } = setup({
			keyFn: (id: string) => `tables:${id}`,
			tags: (id: string) => [`conn:${id.split('/')[0]}`]
		});
		await fetcher('c1/x');
		await fetcher('c2/y');
		fetcher.invalidateTag('conn:c1');
		expect(fetcher.size).toBe(1);
		fetcher.invalidate('tables:c2');
		expect(fetcher.size).toBe(0);
		await fetcher.refresh('c2/y');
		expect(fetch).toHaveBeenCalledTimes(3);
	});
});
