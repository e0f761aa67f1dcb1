import { describe, expect, it } from 'vitest';
import { elementRows, footerText, ELEMENT_SPECS, type ElementItem } from './elements';
import { applyBatch, emptyPubSub, filterRows, type PubSubMessageEvent } from './pubsub';
import { base64View, hexView, operationMark, operationPreview, popSide, saveOrder, saveSummary, type StagedKind, type StagedOperation } from './staged';
import { buildKeyTree, rowWindow, visibleTreeRows } from './browser';

let n = 0;
const op = (k: StagedKind): StagedOperation => ({ ...k, opId: `o${++n}` }) as StagedOperation;
const lines = (ops: StagedOperation[]) => saveOrder(ops).map((o) => operationPreview('k', o));

describe('preview lines and marks', () => {
	it.each<[StagedKind, string, string]>([
		[{ kind: 'hashSet', field: 'name', value: 'Ada L', isNew: true }, 'HSET k name "Ada L"', 'add'],
		[{ kind: 'hashSet', field: 'name', value: 'x', isNew: false }, 'HSET k name x', 'mod'],
		[{ kind: 'hashDel', field: 'a"b' }, 'HDEL k "a\\"b"', 'del'],
		[{ kind: 'zsetSet', member: 'm', score: 1.5, isNew: false }, 'ZADD k 1.5 m', 'mod'],
		[{ kind: 'listPush', side: 'head', value: 'v' }, 'LPUSH k v', 'add'],
		[{ kind: 'listSet', index: 3, value: '' }, 'LSET k 3 ""', 'mod'],
		[{ kind: 'listPop', side: 'tail' }, 'RPOP k', 'del'],
		[{ kind: 'streamAdd', fields: [{ field: 'a', value: '1' }, { field: 'b', value: '2' }] }, 'XADD k * a 1 b 2', 'add'],
		[{ kind: 'streamDel', id: '1-0' }, 'XDEL k 1-0', 'del'],
		[{ kind: 'keyTtl', ttl: 90 }, 'EXPIRE k 90', 'mod'],
		[{ kind: 'keyTtl', ttl: null }, 'PERSIST k', 'mod'],
		[{ kind: 'stringSet', value: 'x'.repeat(100) }, `SET k ${'x'.repeat(80)}…`, 'mod']
	])('%j', (kind, text, mark) => {
		expect(operationPreview('k', kind)).toBe(text);
		expect(operationMark(kind)).toBe(mark);
	});
});

describe('save order per type', () => {
	it('hash: the last word per field, writes before deletes', () => {
		expect(
			lines([
				op({ kind: 'hashDel', field: 'a' }),
				op({ kind: 'hashSet', field: 'b', value: '1', isNew: true }),
				op({ kind: 'hashSet', field: 'a', value: '2', isNew: false }),
				op({ kind: 'hashDel', field: 'b' }),
				op({ kind: 'hashSet', field: 'c', value: '3', isNew: true })
			])
		).toEqual(['HSET k a 2', 'HSET k c 3', 'HDEL k b']);
	});

	it('set: net additions, then net removals', () => {
		expect(lines([op({ kind: 'setDel', member: 'x' }), op({ kind: 'setAdd', member: 'y' }), op({ kind: 'setAdd', member: 'x' }), op({ kind: 'setDel', member: 'z' })])).toEqual([
			'SADD k y',
			'SADD k x',
			'SREM k z'
		]);
	});

	it('sorted set: the last score per member, then removals', () => {
		expect(
			lines([op({ kind: 'zsetSet', member: 'm', score: 1, isNew: true }), op({ kind: 'zsetDel', member: 'o' }), op({ kind: 'zsetSet', member: 'm', score: 2, isNew: true })])
		).toEqual(['ZADD k 2 m', 'ZREM k o']);
	});

	it('list and stream: as staged; a TTL last', () => {
		expect(
			lines([
				op({ kind: 'keyTtl', ttl: 5 }),
				op({ kind: 'listPush', side: 'head', value: 'a' }),
				op({ kind: 'listPop', side: 'tail' }),
				op({ kind: 'listSet', index: 0, value: 'b' }),
				op({ kind: 'keyTtl', ttl: null })
			])
		).toEqual(['LPUSH k a', 'RPOP k', 'LSET k 0 b', 'PERSIST k']);
	});
});

describe('list pops and save summary', () => {
	it.each([
		[0, 5, 5, 'head'],
		[4, 5, 5, 'tail'],
		[4, 5, null, 'tail'],
		[2, 5, 5, null],
		// Only five of ten loaded: the fifth is not the tail.
		[4, 5, 10, null]
	])('index %i of %i loaded, total %s', (index, loaded, total, side) => {
		expect(popSide(index, loaded, total)).toBe(side);
	});

	it.each([
		[1, 0, 'Saved 1 change'],
		[3, 0, 'Saved 3 changes'],
		[2, 1, 'Saved 2, 1 failed']
	])('%i saved, %i failed', (s, f, text) => expect(saveSummary(s, f)).toBe(text));
});

describe('element rows with staged edits laid over', () => {
	const hash: ElementItem[] = [
		{ field: 'a', value: '1', size: 1 },
		{ field: 'b', value: 'cut', size: 10_000, truncated: true }
	];

	it('hash: additions first, modified and deleted marks, cut items not editable', () => {
		const rows = elementRows('hash', hash, [op({ kind: 'hashSet', field: 'new', value: 'é', isNew: true }), op({ kind: 'hashSet', field: 'a', value: '9', isNew: false }), op({ kind: 'hashDel', field: 'b' })], 2);
		expect(rows.map((r) => [r.cells, r.mark, r.editable])).toEqual([
			[['new', 'é', '2'], 'added', true],
			[['a', '9', '1'], 'modified', true],
			[['b', 'cut', '10000'], 'deleted', false]
		]);
	});

	it('list: head pushes latest first above, tail pushes below, pops strike their end', () => {
		const items = [0, 1, 2].map((index) => ({ index, value: `v${index}` }));
		const rows = elementRows(
			'list',
			items,
			[op({ kind: 'listPush', side: 'head', value: 'h1' }), op({ kind: 'listPush', side: 'head', value: 'h2' }), op({ kind: 'listPush', side: 'tail', value: 't1' }), op({ kind: 'listPop', side: 'tail' })],
			3
		);
		expect(rows.map((r) => [...r.cells, r.mark])).toEqual([
			['head+0', 'h2', 'added'],
			['head+1', 'h1', 'added'],
			['0', 'v0', null],
			['1', 'v1', null],
			['2', 'v2', 'deleted'],
			['tail+0', 't1', 'added']
		]);
	});

	it('stream: pending appends, struck deletes', () => {
		const rows = elementRows('stream', [{ id: '1-0', fields: { a: '1' } }], [op({ kind: 'streamAdd', fields: [{ field: 'x', value: 'y' }] }), op({ kind: 'streamDel', id: '1-0' })], 1);
		expect(rows.map((r) => [...r.cells, r.mark])).toEqual([
			['pending+0', '{"x":"y"}', 'added'],
			['1-0', '{"a":"1"}', 'deleted']
		]);
	});

	it('a sorted-set score that is infinite reads "inf"', () => {
		expect(elementRows('zset', [{ member: 'm', score: null }], [], 1)[0]?.cells).toEqual(['inf', 'm']);
	});

	it.each([
		[{ started: false, loading: false, ended: false }, 0, null, 'Load fields'],
		[{ started: true, loading: true, ended: false }, 200, 500, 'Loading...'],
		[{ started: true, loading: false, ended: false }, 200, 500, 'Load more · 200 / 500 fields'],
		[{ started: true, loading: false, ended: false }, 200, null, 'Load more · 200 fields'],
		[{ started: true, loading: false, ended: true }, 500, 500, 'End of fields · 500 / 500 fields']
	])('footer %j', (state, loaded, total, text) => expect(footerText(ELEMENT_SPECS.hash, loaded, total, state)).toBe(text));
});

describe('string views', () => {
	it.each([
		['AZ', '41 5a', 'QVo='],
		['é€', 'e9 20ac', 'w6nigqw=']
	])('%s', (text, hex, b64) => {
		expect(hexView(text)).toBe(hex);
		expect(base64View(text)).toBe(b64);
	});
});

describe('pub/sub batches', () => {
	const msg = (payload: string, extra: Partial<PubSubMessageEvent> = {}): PubSubMessageEvent => ({ connectionId: 'c', subscriptionId: 's1', channel: 'news', payload, timestamp: 0, ...extra });

	it('puts the batch in front, its last message first', () => {
		const s = applyBatch(applyBatch(emptyPubSub(), [msg('a')]), [msg('b'), msg('c')]);
		expect(s.messages.map((m) => m.payload)).toEqual(['c', 'b', 'a']);
	});

	it('while paused only counts what was missed', () => {
		const s = applyBatch({ ...emptyPubSub(), paused: true, missedWhilePaused: 1 }, [msg('a'), msg('b')]);
		expect([s.messages.length, s.missedWhilePaused]).toEqual([0, 3]);
	});

	it('a closed message drops its subscription and adds no row', () => {
		const start = { ...emptyPubSub(), subscriptions: [{ id: 's1', channels: ['news'], patterns: [] }, { id: 's2', channels: [], patterns: ['n*'] }] };
		const s = applyBatch(start, [msg('', { closed: true })]);
		expect([s.subscriptions.map((x) => x.id), s.messages.length, s.ended]).toEqual([['s2'], 0, []]);
	});

	it('a subscription the server ended is kept with its reason', () => {
		const start = { ...emptyPubSub(), subscriptions: [{ id: 's1', channels: ['news'], patterns: [] }] };
		const s = applyBatch(start, [msg('', { closed: true, error: 'Stream ended: the server closed the subscription' })]);
		expect(s.subscriptions).toEqual([]);
		expect(s.ended).toEqual([{ id: 's1', channels: ['news'], patterns: [], reason: 'Stream ended: the server closed the subscription' }]);
	});

	it('keeps at most 5000 rows and filters by channel or payload, any case', () => {
		const many = Array.from({ length: 5002 }, (_, i) => msg(String(i)));
		const s = applyBatch(emptyPubSub(), many);
		expect([s.messages.length, s.messages[0]?.payload]).toEqual([5000, '5001']);
		const rows = applyBatch(emptyPubSub(), [msg('Hello'), msg('x', { channel: 'NEWS.eu' }), msg('y', { channel: 'other' })]).messages;
		expect(filterRows(rows, 'hello').map((r) => r.payload)).toEqual(['Hello']);
		expect(filterRows(rows, 'news.').map((r) => r.payload)).toEqual(['x']);
	});
});

describe('visible key rows', () => {
	const keys = ['user:1', 'user:2', 'session', 'user:admin:9'].map((name) => ({ name, keyType: 'string', ttlSeconds: null }));

	it('shows only the open groups, nested by depth', () => {
		const tree = buildKeyTree(keys, ':');
		expect(visibleTreeRows(tree, new Set()).map((r) => r.label)).toEqual(['user:', 'session']);
		expect(visibleTreeRows(tree, new Set(['user:', 'user:admin:'])).map((r) => `${r.depth}${r.label}`)).toEqual(['0user:', '1admin:9', '11', '12', '0session']); // a group of one key is drawn as the key
	});

	it.each([
		[0, 280, 1000, { start: 0, end: 20 }],
		[2800, 280, 1000, { start: 90, end: 120 }],
		[27_900, 280, 1000, { start: 986, end: 1000 }]
	])('scrolled to %i', (top, height, rows, expected) => expect(rowWindow(top, height, 28, rows)).toEqual(expected));
});

describe('sorted pages', () => {
	it('a page merged into the sorted list gives what one sort of all gives', async () => {
		const { mergeSorted, sortKeys } = await import('./browser');
		const names = (list: { name: string }[]) => list.map((k) => k.name);
		const a = sortKeys(['user:10', 'b', 'User:2', 'a:1'].map((name) => ({ name, keyType: 'string', ttlSeconds: null })));
		const b = sortKeys(['a:0', 'user:1', 'zz', 'B'].map((name) => ({ name, keyType: 'string', ttlSeconds: null })));
		expect(names(mergeSorted(a, b))).toEqual(names(sortKeys([...a, ...b])));
		expect(names(mergeSorted([], b))).toEqual(names(b));
	});
});
