import { describe, expect, it } from 'vitest';
import { jsonScalarText, jsonSummary, parseJsonTree } from './json-tree';

describe('JSON tree of a string value', () => {
	it('keeps the digits of big numbers and every entry of a repeated key', () => {
		const tree = parseJsonTree('{"id": 12345678901234567890, "a": 1.50, "a": [true, null, "x\\"y"]}');
		expect(tree).toEqual({
			kind: 'object',
			entries: [
				['id', { kind: 'number', text: '12345678901234567890' }],
				['a', { kind: 'number', text: '1.50' }],
				[
					'a',
					{
						kind: 'array',
						items: [{ kind: 'boolean', value: true }, { kind: 'null' }, { kind: 'string', value: 'x"y' }]
					}
				]
			]
		});
	});

	it.each(['', 'plain text', '{"a":1', '{"a":1} trailing', "{'a':1}", '[1,]', '01', '"\u0001"', 'NaN', '{"a" 1}'])('is no tree for %j', (text) => {
		expect(parseJsonTree(text)).toBeNull();
	});

	it('reads scalars at the top and deep nesting without overflowing', () => {
		expect(parseJsonTree(' -0.5e3 ')).toEqual({ kind: 'number', text: '-0.5e3' });
		expect(parseJsonTree('['.repeat(400) + ']'.repeat(400))?.kind).toBe('array');
		expect(parseJsonTree('['.repeat(5000) + ']'.repeat(5000))).toBeNull();
	});

	it('writes scalars as JSON and containers by their size', () => {
		const tree = parseJsonTree('{"s":"<b>x</b>","o":{"k":1,"l":2},"n":[1,2,3]}');
		if (tree?.kind !== 'object') throw new Error('no object');
		expect(tree.entries.map(([, n]) => jsonScalarText(n))).toEqual(['"<b>x</b>"', '{2}', '[3]']);
		expect(jsonSummary(tree)).toBe('{3}');
	});
});
