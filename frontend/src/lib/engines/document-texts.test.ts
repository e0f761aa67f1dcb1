/**
 * Every statement the document adapter builds, for awkward collection names and
 * values, written to a fixture that the back end's parser test reads back: each
 * text must parse and name the same collection and values. A change here shows
 * as a changed fixture (run `npx vitest -u` and commit it).
 */
import { describe, expect, it } from 'vitest';
import { adapterFor } from './registry';
import type { TableFilter } from './types';

const mongo = adapterFor('mongodb');

const NAMES = ['orders', 'my "quoted" coll', 'brackets[0]', 'ends")', 'back\\slash', 'line\nbreak', 'emoji 😀', 'a.b'];
const VALUES = ['it\'s "x"', 'back\\slash', 'two\nlines', '😀 smile', '")}]', '65a1b2c3d4e5f60718293a4b', '42'];

const f = (column: string, operator: string, value?: string): TableFilter => ({
	column,
	operator,
	value,
	enabled: true
}) as TableFilter;

interface Entry {
	what: string;
	text: string;
	collection: string | null;
	/** The filter, document or $set the back end must read from the text, as plain JSON. */
	expect?: unknown;
}

function entries(): Entry[] {
	const out: Entry[] = [];
	for (const name of NAMES) {
		const table = { name };
		out.push({ what: 'select', text: mongo.scriptSelect(table), collection: name, expect: {} });
		out.push({ what: 'truncate', text: mongo.scriptTruncate(table), collection: name, expect: {} });
		out.push({ what: 'drop', text: mongo.scriptDrop(table), collection: name });
		out.push({ what: 'distinct', text: mongo.scriptDistinct(table, 'field "x"'), collection: name });
		out.push({ what: 'count', text: mongo.buildCountQuery({ table, filters: [] }).sql, collection: name, expect: {} });
		out.push({
			what: 'clone',
			text: mongo.buildCloneQuery(table, { name: `${name} copy` }, { includeData: true })[0]!,
			collection: name
		});
		out.push({
			what: 'clone empty',
			text: mongo.buildCloneQuery(table, { name: `${name} copy` }, { includeData: false })[0]!,
			collection: `${name} copy`
		});
		for (const value of VALUES) {
			out.push({
				what: 'update cell',
				text: mongo.buildUpdateRowQuery({ table, key: { _id: value }, values: { [`f ${value}`]: value }, original: { [`f ${value}`]: 'old' } }).sql,
				collection: name,
				expect: { $set: { [`f ${value}`]: value } }
			});
			out.push({
				what: 'insert',
				text: mongo.buildInsertRowQuery({ table, values: { [value]: value } }).sql,
				collection: name,
				expect: { [value]: value }
			});
			out.push({
				what: 'delete',
				text: mongo.buildDeleteRowQuery({ table, key: { _id: value } }).sql,
				collection: name,
				expect: { _id: value }
			});
			if (name !== 'orders' && name !== 'line\nbreak') continue;
			for (const op of ['=', '!=', '>', 'LIKE', 'NOT LIKE', 'IN', 'exists', 'IS NULL', 'IS NOT NULL']) {
				out.push({
					what: `filter ${op}`,
					text: mongo.buildFullDataQuery({
						table,
						filters: [f(value, op, value), f('other', '=', value)],
						limit: 100,
						offset: 0,
						sortColumn: value,
						sortDirection: 'desc'
					}).sql,
					collection: name
				});
			}
		}
	}
	return out;
}

describe('document adapter texts', () => {
	it('match the fixture the parser test reads', async () => {
		await expect(JSON.stringify(entries(), null, 1) + '\n').toMatchFileSnapshot(
			'../../../../tests/fixtures/mongodb/adapter_statements.json'
		);
	});
});
