import { describe, expect, it } from 'vitest';
import {
	buildKeyTree,
	createFormProblem,
	createPayload,
	createTtlSeconds,
	formatByteSize,
	formatKeyTtl,
	isEditableItem,
	parseTtlInput,
	previewLine,
	MAX_SCAN_STEPS,
	saveStaged,
	scanRound,
	type CreateForm,
	type KeyTreeNode,
	type ScannedKey,
	visibleTreeRows
} from './browser';
import { redisCompletions } from './completions';

const key = (name: string): ScannedKey => ({ name, keyType: 'string', ttlSeconds: null });
const shape = (nodes: KeyTreeNode[]): unknown =>
	nodes.map((n) => (n.kind === 'group' ? { [n.label]: [n.count, shape(n.children)] } : n.label));

describe('key tree', () => {
	it.each([
		[['user:2', 'session', 'user:1'], ':', [{ 'user:': [2, ['1', '2']] }, 'session']],
		[['a:b:c', 'a:b:d', 'a:e', 'a'], ':', [{ 'a:': [3, [{ 'b:': [2, ['c', 'd']] }, 'e']] }, 'a']],
		[['x/1', 'x:2'], '/', [{ 'x/': [1, ['1']] }, 'x:2']],
		[['x:1'], '', [{ 'x:': [1, ['1']] }]],
		[['user::1', 'plain'], '::', [{ 'user::': [1, ['1']] }, 'plain']],
		[['trailing:'], ':', [{ 'trailing:': [1, ['']] }]]
	])('%j split at %j', (names, separator, expected) => {
		expect(shape(buildKeyTree(names.map(key), separator))).toEqual(expected);
	});

	it('orders numbers in names by value', () => {
		const names = ['user:100', 'user:10', 'user:2', 'user:0', 'user:1a', 'user:101'];
		expect(shape(buildKeyTree(names.map(key), ':'))).toEqual([{ 'user:': [6, ['0', '1a', '2', '10', '100', '101']] }]);
	});

	it('shows a group of one key as the key, so a level of such groups opens in one step', () => {
		const tree = buildKeyTree(['user:1:profile', 'user:2:profile', 'user:2:cart', 'solo:deep:key'].map(key), ':');
		const rows = visibleTreeRows(tree, new Set(['user:', 'user:2:']));
		expect(rows.map((r) => `${r.depth}|${r.kind}|${r.label}|${r.path}`)).toEqual([
			'0|key|solo:deep:key|solo:deep:key',
			'0|group|user:|user:',
			'1|key|1:profile|user:1:profile',
			'1|group|2:|user:2:',
			'2|key|cart|user:2:cart',
			'2|key|profile|user:2:profile'
		]);
	});

	it('keeps the full prefix of nested groups', () => {
		const [outer] = buildKeyTree([key('a:b:c')]);
		const inner = outer?.kind === 'group' ? outer.children[0] : undefined;
		expect(inner?.kind === 'group' ? inner.path : null).toBe('a:b:');
	});
});

describe('size and TTL texts', () => {
	it.each([
		[0, '0 B'],
		[1023, '1023 B'],
		[1024, '1.0 KB'],
		[1536, '1.5 KB'],
		[1024 * 1024, '1.0 MB']
	])('%d bytes → %s', (n, text) => expect(formatByteSize(n)).toBe(text));

	it.each([
		[null, ''],
		[-1, 'no TTL'],
		[0, '0s'],
		[59, '59s'],
		[60, '1m'],
		[150, '2m'],
		[3599, '59m'],
		[3600, '1h'],
		[5399, '1h'],
		[86399, '23h'],
		[86400, '1d'],
		[200000, '2d'],
		[172799, '1d']
	])('TTL %j → %j', (ttl, text) => expect(formatKeyTtl(ttl)).toBe(text));

	it.each([
		['90s', 90],
		['90', 90],
		[' 90S ', 90],
		['', null],
		['No Expiry', null],
		['0', undefined],
		['-5', undefined],
		['1.5', undefined],
		['10m', undefined]
	])('TTL input %j → %j', (input, staged) => expect(parseTtlInput(input)).toBe(staged));
});

describe('command preview quoting', () => {
	it.each([
		[['HSET', 'user:1', 'name', 'Ada'], 'HSET user:1 name Ada'],
		[['SET', 'k', 'two words'], 'SET k "two words"'],
		[['SET', 'k', 'say "hi"'], 'SET k "say \\"hi\\""'],
		[['SET', 'k', 'line\nbreak'], 'SET k "line\nbreak"'],
		[['SET', 'k', ''], 'SET k ""'],
		[['SET', 'k', 'back\\slash "q"'], 'SET k "back\\\\slash \\"q\\""']
	])('%j', (argv, line) => expect(previewLine(argv)).toBe(line));
});

describe('cut and unreadable items are read-only', () => {
	it.each([
		[{}, true],
		[{ truncated: true }, false],
		[{ lossy: true }, false]
	])('%j → %s', (item, editable) => expect(isEditableItem(item)).toBe(editable));
});

describe('create-key form', () => {
	const form = (over: Partial<CreateForm>): CreateForm => ({
		kind: 'hash',
		name: 'k',
		ttl: '',
		value: '',
		pairs: [{ field: 'f', value: 'v' }],
		values: ['a'],
		entries: [{ score: '1', member: 'm' }],
		...over
	});

	it.each([
		[{ name: '  ' }, 'Key name required'],
		[{ ttl: '0' }, 'TTL must be a positive integer (seconds)'],
		[{ ttl: 'abc' }, 'TTL must be a positive integer (seconds)'],
		[{ ttl: '-3' }, 'TTL must be a positive integer (seconds)'],
		[{ ttl: '60' }, null],
		[{ kind: 'string' as const, value: '' }, 'Value required'],
		[{ kind: 'string' as const, value: ' ' }, null],
		[{ pairs: [{ field: ' ', value: 'v' }] }, 'Add at least one field'],
		[{ kind: 'stream' as const, pairs: [] }, 'Add at least one field'],
		[{ kind: 'list' as const, values: ['', ' '] }, 'Add at least one value'],
		[{ kind: 'set' as const, values: [] }, 'Add at least one value'],
		[{ kind: 'zset' as const, entries: [{ score: 'x', member: 'm' }] }, 'Add at least one entry with score + member'],
		[{ kind: 'zset' as const, entries: [{ score: '2', member: '' }] }, 'Add at least one entry with score + member']
	])('%j → %j', (over, problem) => expect(createFormProblem(form(over))).toBe(problem));

	it.each([
		[{ kind: 'string' as const, value: 'x y' }, { kind: 'string', value: 'x y' }],
		[
			{ pairs: [{ field: 'f', value: 'v' }, { field: '', value: 'lost' }, { field: 'g', value: '' }] },
			{ kind: 'hash', fields: [{ field: 'f', value: 'v' }] }
		],
		[{ kind: 'list' as const, values: ['b', '', 'a', 'b'] }, { kind: 'list', values: ['b', 'a', 'b'] }],
		[{ kind: 'set' as const, values: ['b', 'a', 'b'] }, { kind: 'set', members: ['b', 'a'] }],
		[
			{ kind: 'zset' as const, entries: [{ score: '2.5', member: 'm' }, { score: 'x', member: 'n' }] },
			{ kind: 'zset', entries: [{ score: 2.5, member: 'm' }] }
		]
	])('payload of %j', (over, payload) => expect(createPayload(form(over))).toEqual(payload));

	it.each([
		['', null],
		['60', 60],
		['45s', 45]
	])('TTL %j is sent as %j', (ttl, seconds) => expect(createTtlSeconds(form({ ttl }))).toBe(seconds));
});

describe('Redis completion list', () => {
	const list = redisCompletions();
	it('has the 80 commands, each once, with a description', () => {
		expect(list).toHaveLength(80);
		expect(new Set(list.map((e) => e.label)).size).toBe(80);
		expect(list.every((e) => e.type === 'keyword' && (e.info ?? '') !== '')).toBe(true);
		expect(list[0]?.label).toBe('GET');
		expect(list[79]?.label).toBe('SELECT');
	});
	it.each([
		['GET', 0],
		['ZRANGE', 0],
		['KEYS', -1],
		['FLUSHDB', -2],
		['FLUSHALL', -2]
	])('%s has boost %d', (label, boost) => expect(list.find((e) => e.label === label)?.boost).toBe(boost));
});

describe('scan rounds', () => {
	// A scripted server: cursor → page.
	const server = (pages: Record<string, [string[], string | null]>) => {
		const asked: Array<string | null> = [];
		const step = async (cursor: string | null) => {
			asked.push(cursor);
			const [names, next] = pages[cursor ?? '0']!;
			return { items: names.map(key), nextCursor: next };
		};
		return { step, asked };
	};

	it('goes on past empty filtered steps and says the scan ended only at its end', async () => {
		const s = server({ '0': [[], '5'], '5': [[], '9'], '9': [['hit'], '12'], '12': [[], null] });
		const first = await scanRound(s.step, null, 100);
		expect(first).toEqual({ keys: [key('hit')], cursor: null, ended: true });
		expect(s.asked).toEqual([null, '5', '9', '12']);
	});

	it('stops at the target and hands back the cursor for Load more', async () => {
		const s = server({ '0': [['a', 'b'], '3'], '3': [['c'], '7'], '7': [['d'], null] });
		const round = await scanRound(s.step, null, 2);
		expect(round).toEqual({ keys: [key('a'), key('b')], cursor: '3', ended: false });
		const more = await scanRound(s.step, round.cursor, 2);
		expect(more.keys.map((k) => k.name)).toEqual(['c', 'd']);
		expect(more.ended).toBe(true);
	});

	it('runs at most 50 steps per click and is not ended then', async () => {
		let calls = 0;
		const round = await scanRound(async () => ({ items: [], nextCursor: String(++calls) }), null, 100);
		expect(calls).toBe(MAX_SCAN_STEPS);
		expect(round.ended).toBe(false);
		expect(round.cursor).toBe('50');
	});
});

describe('staged saves', () => {
	it('keeps the failed operations staged, in order, and names them', async () => {
		const ops = ['HSET k a 1', 'HDEL k b', 'HSET k c 3'].map((label, i) => ({ id: String(i), label }));
		const sent: string[] = [];
		const outcome = await saveStaged(ops, async (op) => {
			sent.push(op.id);
			if (op.id === '1') throw { code: 'QUERY_001', message: 'Redis command failed: WRONGTYPE' };
		});
		expect(sent).toEqual(['0', '1', '2']);
		expect(outcome.kept.map((o) => o.id)).toEqual(['1']);
		expect(outcome.failures).toEqual(['HDEL k b: Redis command failed: WRONGTYPE']);
	});

	it.each([
		// An edited stream entry: the old entry is deleted only once the new one is appended.
		['the append fails', 'add', ['add', 'other'], ['add', 'del'], ['XADD k * a 1: Redis command failed: OOM']],
		['the delete fails', 'del', ['add', 'del', 'other'], ['del'], ['XDEL k 1-0: Redis command failed: OOM']]
	])('the parts of one operation stop at the first that fails (%s)', async (_what, failing, sentParts, keptParts, failures) => {
		const ops = [
			{ id: 'r', part: 'add', label: 'XADD k * a 1' },
			{ id: 'r', part: 'del', label: 'XDEL k 1-0' },
			{ id: 'o', part: 'other', label: 'HSET k f v' }
		];
		const sent: string[] = [];
		const outcome = await saveStaged(ops, async (op) => {
			sent.push(op.part);
			if (op.part === failing) throw { message: 'Redis command failed: OOM' };
		});
		expect(sent).toEqual(sentParts);
		expect(outcome.kept.map((o) => o.part)).toEqual(keptParts);
		expect(outcome.failures).toEqual(failures);
	});
});
