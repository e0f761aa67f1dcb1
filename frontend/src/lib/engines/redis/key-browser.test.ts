import { afterEach, describe, expect, it, vi } from 'vitest';
import { COLLECT_AFTER_MS } from '$lib/client/shell';
import { installFakeBridge } from '$lib/testing/fake-bridge';
import { KeyBrowserState, keyBrowserStore, redisPendingStore } from './key-browser.svelte';
import { pubSubStore } from './pubsub-store.svelte';

const k = (name: string) => ({ name, keyType: 'string', ttlSeconds: null });

/** A server whose SCAN hands out these pages in turn, cursor "1", "2", … and null at the end. */
function scanServer(pages: string[][]) {
	const calls: Array<Record<string, unknown>> = [];
	const bridge = installFakeBridge({
		redis_scan_keys_paged: (args) => {
			calls.push(args);
			const at = args.cursor === undefined ? 0 : Number(args.cursor);
			return { items: (pages[at] ?? []).map(k), nextCursor: at + 1 < pages.length ? String(at + 1) : null, total: null };
		}
	});
	return { calls, bridge };
}

afterEach(() => {
	vi.useRealTimers();
	vi.unstubAllGlobals();
});

describe('the listings the workspace keeps', () => {
	it('are dropped when the workspace closes, and a scan still running then writes nowhere', async () => {
		vi.useFakeTimers();
		let release!: () => void;
		const gate = new Promise<void>((r) => (release = r));
		let gated = false;
		const bridge = installFakeBridge({
			redis_scan_keys_paged: async () => {
				if (gated) await gate;
				return { items: [k('key')], nextCursor: null, total: null };
			},
			'plugin:window|collect_garbage': () => 0
		});
		const collections = () => bridge.invoke.mock.calls.filter(([name]) => name === 'plugin:window|collect_garbage').length;
		const first = keyBrowserStore.scope('c', 'db0');
		await first.rescan();
		expect(first.loadedKeys).toHaveLength(1);
		gated = true;
		const scan = first.rescan();
		keyBrowserStore.releaseAll();
		release();
		await scan;
		expect(keyBrowserStore.peek('c', 'db0')).toBeUndefined();
		expect(first.loadedKeys).toEqual([]);
		const again = keyBrowserStore.scope('c', 'db0');
		expect(again).not.toBe(first);
		expect(again.loadedKeys).toEqual([]);
		// Once the listing is let go (and its views have gone), the web view is asked to collect it.
		await vi.advanceTimersByTimeAsync(COLLECT_AFTER_MS);
		expect(collections()).toBe(1);
		// A release with nothing held asks nothing.
		keyBrowserStore.releaseAll();
		await vi.advanceTimersByTimeAsync(COLLECT_AFTER_MS);
		expect(collections()).toBe(2);
		keyBrowserStore.releaseAll();
		await vi.advanceTimersByTimeAsync(COLLECT_AFTER_MS);
		expect(collections()).toBe(2);
	});
});

describe('key browser scans', () => {
	it('a filtered first scan goes on past empty steps, keeps a key SCAN repeats once, and ends with the scan', async () => {
		const { calls } = scanServer([[], [], ['a:1'], ['a:1', 'a:2']]);
		const s = new KeyBrowserState('c', 'db0');
		s.pattern = 'a:*';
		await s.rescan();
		expect(s.loadedKeys.map((x) => x.name)).toEqual(['a:1', 'a:2']);
		expect(s.cursor).toBeNull();
		expect(calls.map((c) => [c.cursor, c.pattern, c.count])).toEqual([
			[undefined, 'a:*', 10000],
			['1', 'a:*', 10000],
			['2', 'a:*', 10000],
			['3', 'a:*', 10000]
		]);
	});

	it('Load more goes on from the cursor with the page count and appends only new keys', async () => {
		const pages = [Array.from({ length: 10000 }, (_, i) => `k${i}`), ['k1', 'new'], ['last']];
		const { calls } = scanServer(pages);
		const s = new KeyBrowserState('c', 'db0');
		s.pageCount = 50; // below the least: 100 are asked for
		await s.rescan();
		expect([s.loadedKeys.length, s.cursor]).toEqual([10000, '1']);
		await s.loadMore();
		expect(s.loadedKeys.slice(-2).map((x) => x.name)).toEqual(['new', 'last']);
		expect(s.cursor).toBeNull();
		expect(calls.slice(1).map((c) => [c.cursor, c.count])).toEqual([
			['1', 100],
			['2', 100]
		]);
		await s.loadMore(); // the scan has ended: nothing is sent
		expect(calls).toHaveLength(3);
		expect(s.rounds).toBe(2); // the rescan, then one Load more over two steps
	});

	it("keeps the core's note of what the list covers, and drops it when the answer has none", async () => {
		let scope: string | null = 'Keys of the cluster node 127.0.0.1:7001 only';
		installFakeBridge({ redis_scan_keys_paged: async () => ({ items: [k('a')], nextCursor: null, total: null, scope }) });
		const s = new KeyBrowserState('c', 'db0');
		await s.rescan();
		expect(s.scope).toBe('Keys of the cluster node 127.0.0.1:7001 only');
		scope = null;
		await s.rescan();
		expect(s.scope).toBeNull();
	});

	it('a new pattern voids the pages of the scan it replaces', async () => {
		let release: () => void = () => {};
		installFakeBridge({
			redis_scan_keys_paged: async (args) => {
				if (args.pattern === 'old:*') await new Promise<void>((r) => (release = r));
				return { items: [k(`${String(args.pattern)}-hit`)], nextCursor: null, total: null };
			}
		});
		const s = new KeyBrowserState('c', 'db0');
		s.pattern = 'old:*';
		const first = s.rescan();
		s.applyPattern('  new:*  ');
		await vi.waitFor(() => expect(s.loadedKeys.map((x) => x.name)).toEqual(['new:*-hit']));
		release();
		await first;
		expect(s.loadedKeys.map((x) => x.name)).toEqual(['new:*-hit']);
		expect(s.pattern).toBe('new:*');
		// The voided round is not counted as ended: a waiter sees only the scan that counts.
		expect(s.rounds).toBe(1);
	});

	it.each([
		['CONN_011', null],
		['QUERY_001', 'bad pattern']
	])('a failure %s shows %s as the load error', async (code, shown) => {
		installFakeBridge({
			redis_scan_keys_paged: () => {
				throw { code, message: 'bad pattern', category: 'QUERY' };
			},
			notifications_push: () => null
		});
		const s = new KeyBrowserState('c', 'db0');
		await s.rescan();
		expect([s.loadError, s.isLoading, s.attempted, s.rounds]).toEqual([shown, false, true, 1]);
	});

	it('a blank pattern scans "*"', async () => {
		const { calls } = scanServer([['x']]);
		const s = new KeyBrowserState('c', 'db0');
		s.pattern = 'p*';
		s.applyPattern('   ');
		await vi.waitFor(() => expect(calls).toHaveLength(1));
		expect(calls[0]?.pattern).toBe('*');
	});
});

describe('staged key edits', () => {
	it('cancel drops the last match, rollback the last, discard all', () => {
		const id = 't1:k';
		redisPendingStore.queue(id, { kind: 'setAdd', member: 'a' });
		redisPendingStore.queue(id, { kind: 'setAdd', member: 'b' });
		redisPendingStore.queue(id, { kind: 'setAdd', member: 'a' });
		redisPendingStore.queue(id, { kind: 'setDel', member: 'c' });
		redisPendingStore.cancel(id, (op) => op.kind === 'setAdd' && op.member === 'a');
		expect(redisPendingStore.state(id).map((o) => (o.kind === 'setAdd' || o.kind === 'setDel' ? o.member : ''))).toEqual(['a', 'b', 'c']);
		redisPendingStore.rollback(id);
		expect(redisPendingStore.state(id)).toHaveLength(2);
		redisPendingStore.discard(id);
		expect(redisPendingStore.ops[id]).toBeUndefined();
	});
});

describe('pub/sub store', () => {
	it('routes a batch by connection, drops closed subscriptions, and ends all of a connection', async () => {
		const bridge = installFakeBridge({ redis_subscribe: (a) => `sub-${(a.channels as string[])[0] ?? (a.patterns as string[])[0]}`, redis_unsubscribe: () => null });
		await pubSubStore.startListening();
		await pubSubStore.subscribe('c1', 'news', false);
		await pubSubStore.subscribe('c1', 'n*', true);
		expect(bridge.invoke).toHaveBeenCalledWith('redis_subscribe', { connectionId: 'c1', channels: [], patterns: ['n*'] });
		bridge.emit('redis://pubsub', [
			{ connectionId: 'c1', subscriptionId: 'sub-news', channel: 'news', payload: 'p', timestamp: 1 },
			{ connectionId: 'c2', subscriptionId: 'x', channel: 'other', payload: 'q', timestamp: 1 },
			{ connectionId: 'c1', subscriptionId: 'sub-n*', closed: true, timestamp: 2 }
		]);
		expect(pubSubStore.get('c1').messages.map((m) => m.payload)).toEqual(['p']);
		expect(pubSubStore.get('c2').messages.map((m) => m.payload)).toEqual(['q']);
		expect(pubSubStore.get('c1').subscriptions.map((s) => s.id)).toEqual(['sub-news']);
		await pubSubStore.unsubscribeAll('c1');
		expect(bridge.invoke).toHaveBeenCalledWith('redis_unsubscribe', { subscriptionId: 'sub-news' });
		expect(pubSubStore.get('c1').subscriptions).toEqual([]);
	});
});

describe('closing Pub/Sub tabs', () => {
	it('ends the subscriptions only with the connection’s last Pub/Sub tab', async () => {
		const bridge = installFakeBridge({ redis_subscribe: () => 'sub-1', redis_unsubscribe: () => null });
		await pubSubStore.subscribe('c9', 'news', false);
		const db0 = { type: 'pubsub', connectionId: 'c9' };
		const db1 = { type: 'pubsub', connectionId: 'c9' };
		pubSubStore.tabsClosed([db0], [db1, { type: 'table', connectionId: 'c9' }]);
		expect(bridge.invoke).not.toHaveBeenCalledWith('redis_unsubscribe', expect.anything());
		pubSubStore.tabsClosed([db1], [{ type: 'table', connectionId: 'c9' }]);
		await vi.waitFor(() => expect(pubSubStore.get('c9').subscriptions).toEqual([]));
		expect(bridge.invoke).toHaveBeenCalledWith('redis_unsubscribe', { subscriptionId: 'sub-1' });
	});
});
