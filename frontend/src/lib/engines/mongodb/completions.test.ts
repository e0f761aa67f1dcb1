import { StringStream } from '@codemirror/language';
import { describe, expect, it } from 'vitest';
import { mongoCompletions, mongoSchemaCompletions } from './completions';
import { readToken } from '../redis/language';
import { engineFor } from '../registry';

describe('MongoDB completion list', () => {
	const list = mongoCompletions();

	it('has 129 entries in six groups, each described, the group edges where they belong', () => {
		expect(list).toHaveLength(129);
		const at = (i: number) => list[i]?.label;
		// shell 0..28, query 29..49, update 50..66, stages 67..87, expressions 88..120, constructors 121..128
		expect([at(0), at(28), at(29), at(49), at(50), at(66), at(67), at(87), at(88), at(120), at(121), at(128)]).toEqual([
			'db', 'toArray()', '$eq', '$expr', '$set', '$sort', '$match', '$unionWith', '$sum', '$switch', 'ISODate()', 'new Date()'
		]);
		expect(list.every((e) => e.info && [0, -1, -2].includes(e.boost) && ['function', 'keyword'].includes(e.type))).toBe(true);
		expect(engineFor('mongodb').getCompletions()).toEqual(list);
	});

	it('is what the engine registry hands the editor', () => {
		expect(list.find((e) => e.label === 'find()')).toMatchObject({ type: 'function', boost: 0 });
		expect(list.find((e) => e.label === '$where')?.boost).toBeLessThan(0);
	});
});

describe('MongoDB schema entries', () => {
	const collections = [{ name: 'users', columns: [{ name: '_id', dataType: 'objectId' }, { name: 'email', dataType: 'string' }] }, { name: 'orders' }];
	it.each([
		['db.', ['users', 'orders']],
		['db.us', ['users', 'orders']],
		['db.users.', ['_id', 'createdAt', 'updatedAt', 'email']],
		['x = users.em', ['_id', 'createdAt', 'updatedAt', 'email']],
		['db.missing.', []],
		['', ['users', 'orders']]
	])('%j', (before, labels) => expect(mongoSchemaCompletions(before, collections).map((e) => e.label)).toEqual(labels));

	it('names a field by collection and type', () => {
		expect(mongoSchemaCompletions('db.users.', collections).find((e) => e.label === 'email')).toMatchObject({ info: 'users.email (string)', type: 'property' });
		expect(mongoSchemaCompletions('db.', collections)[0]).toMatchObject({ info: 'Collection: users', type: 'class', boost: 1 });
	});
});

describe('Redis editor highlighting', () => {
	const tokens = (line: string) => {
		const stream = new StringStream(line, 4, 2);
		const state = { sawCommand: false };
		const out: string[] = [];
		while (!stream.eol()) {
			stream.start = stream.pos;
			const t = readToken(stream, state);
			if (t) out.push(`${t}:${stream.current()}`);
		}
		return out;
	};
	it.each([
		['SET k 10 EX 60', ['keyword:SET', 'number:10', 'keyword:EX', 'number:60']],
		['scan 0 match user:* count -1.5', ['keyword:scan', 'number:0', 'keyword:match', 'keyword:count', 'number:-1.5']],
		['SET "a \\" b" \'x y\'', ['keyword:SET', 'string:"a \\" b"', "string:'x y'"]],
		['GET get', ['keyword:GET', 'keyword:get']],
		['HSET h f1 12abc', ['keyword:HSET']]
	])('%s', (line, expected) => expect(tokens(line)).toEqual(expected));
});
