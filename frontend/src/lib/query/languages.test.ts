import { describe, expect, it } from 'vitest';
import { EDITOR_FONT_MAX, EDITOR_FONT_MIN, steppedFontSize, WheelZoom } from './editor-zoom';
import {
	editorMode,
	elasticCompletions,
	formatElastic,
	formatMongo,
	formatQueryText,
	formatRedis,
	indentJson,
	languageCompletions,
	looksLikeJson
} from './languages';

describe('editor font size', () => {
	it.each([
		[null, 1, 15],
		[null, -1, 13],
		[EDITOR_FONT_MAX, 1, EDITOR_FONT_MAX],
		[EDITOR_FONT_MIN, -1, EDITOR_FONT_MIN],
		[40, -1, EDITOR_FONT_MAX],
		[12.6, 1, 14]
	] as const)('from %s by %s gives %s', (current, direction, expected) => {
		expect(steppedFontSize(current, direction)).toBe(expected);
	});

	it('takes one wheel step per 8 units, up is larger, and restarts after each step', () => {
		const wheel = new WheelZoom();
		expect([3, 3].map((d) => wheel.add(d))).toEqual([0, 0]);
		expect(wheel.add(3)).toBe(-1);
		expect(wheel.add(3)).toBe(0);
		// A turn the other way starts a fresh sum instead of paying off the old one.
		expect(wheel.add(-5)).toBe(0);
		expect(wheel.add(-3)).toBe(1);
		expect(wheel.add(-120)).toBe(1);
		expect(wheel.add(0)).toBe(0);
	});
});

describe('language completions and modes', () => {
	it('lists the search keywords, query keywords and aggregations for Elasticsearch', () => {
		const list = elasticCompletions();
		expect(list).toHaveLength(45);
		expect(list[0]).toMatchObject({ label: 'query', type: 'keyword', info: 'Query clause', boost: 1 });
		expect(list.find((c) => c.label === 'match_all')).toMatchObject({ type: 'keyword', info: 'Match all documents', boost: 0 });
		expect(list.find((c) => c.label === 'date_histogram')).toMatchObject({ type: 'function', boost: 0 });
	});

	it('offers each language its own list, whatever the connection', () => {
		const labels = (lang: string, type: string) => languageCompletions(lang, type).map((c) => c.label);
		expect(labels('sql', 'postgresql')).toContain('jsonb_build_object()');
		expect(labels('sql', 'mssql')).toContain('@@ROWCOUNT');
		// SQL typed on a document store gets the generic list, not the store's methods.
		expect(labels('sql', 'mongodb')).toContain('SELECT');
		expect(labels('sql', 'mongodb')).not.toContain('jsonb_build_object()');
		expect(labels('cql', 'postgresql')).not.toContain('jsonb_build_object()');
		expect(labels('mongodb', 'postgresql')).toEqual(languageCompletions('mongodb', 'mongodb').map((c) => c.label));
		expect(labels('elasticsearch', 'mysql')).toContain('bool');
	});

	it.each([
		['redis', 'redis', 'redis', 'redis'],
		['redis', 'sql', 'redis', 'plain'],
		['sql', 'sql', undefined, 'sql'],
		['cql', 'sql', undefined, 'sql'],
		['mongodb', 'sql', undefined, 'javascript'],
		['elasticsearch', 'elasticsearch', undefined, 'json']
	] as const)('a %s tab on a %s connection uses the %s/%s mode', (lang, connLang, own, mode) => {
		expect(editorMode(lang, connLang, own)).toBe(mode);
	});
});

describe('formatting per language', () => {
	it('single-spaces Redis words and upper-cases the command, keeping quoted values as typed', () => {
		expect(formatRedis('  set   user:1   "a  b"  \n\n hget  h  \'x  y\'  f\nget "say \\"hi  there\\"" ')).toBe(
			'SET user:1 "a  b"\nHGET h \'x  y\' f\nGET "say \\"hi  there\\""'
		);
	});

	it('re-indents JSON without touching numbers or strings', () => {
		expect(indentJson('{"id":12345678901234567890,"t":"a, b: {c}","x":[],"y":{},"n":[1.50,-0]}')).toBe(
			'{\n  "id": 12345678901234567890,\n  "t": "a, b: {c}",\n  "x": [],\n  "y": {},\n  "n": [\n    1.50,\n    -0\n  ]\n}'
		);
		expect(indentJson('{"a":')).toBeNull();
	});

	it('keeps an Elasticsearch request line and indents the body under it', () => {
		expect(formatElastic('GET /logs/_search\n{"size":1}')).toBe('GET /logs/_search\n{\n  "size": 1\n}');
		expect(formatElastic('{"query":{"match_all":{}}}')).toBe('{\n  "query": {\n    "match_all": {}\n  }\n}');
		expect(formatElastic('GET /logs/_search\nnot json')).toBe('GET /logs/_search\nnot json');
	});

	it.each([
		['', true],
		['{ "a": 1 }', true],
		['db.users.find({})', false],
		['use shop', false],
		['const x = 1', false],
		['"text"', true]
	])('reads %j as JSON first: %s', (text, json) => {
		expect(looksLikeJson(text)).toBe(json);
	});

	it('formats MongoDB statements without semicolons, with double quotes and no trailing commas', async () => {
		expect(await formatMongo("db.users.find({name:'Ann', n: 12345678901234567890},{_id:0,})")).toBe(
			'db.users.find({ name: "Ann", n: 12345678901234567890 }, { _id: 0 })'
		);
		expect(await formatMongo('db.a.find(x => x.y')).toBe('db.a.find(x => x.y');
	});

	it('formats SQL in the engine dialect and CQL as N1QL, and leaves text it cannot read alone', async () => {
		expect(await formatQueryText('sql', 'select id from t where x = 1', 'postgres')).toBe('SELECT\n  id\nFROM\n  t\nWHERE\n  x = 1');
		expect(await formatQueryText('cql', 'select * from ks.t', null)).toBe('SELECT\n  *\nFROM\n  ks.t');
		expect(await formatQueryText('sql', "select 'unterminated", 'postgres')).toBe("select 'unterminated");
	});
});
