import { describe, expect, it, vi } from 'vitest';
import { copyValueText, downloadFile, editChanged, editedFieldValue, fieldKind, formatMemoryKey, formatText, guessFormat, listValueText } from './field-format';
import { renderHtml, renderMarkdown } from './render';

describe('what an edit of the detail panel commits', () => {
	it.each<[string, string, unknown, string, boolean, unknown]>([
		// The mended fault: a text column kept JSON-looking text re-serialised, and big numbers lost digits.
		['JSON-looking text in a text column stays as typed', '{"a":  1}', 'x', 'text', false, '{"a":  1}'],
		['a big number in a jsonb column keeps its digits', '{"n": 12345678901234567890}', { n: 1 }, 'jsonb', false, '{"n": 12345678901234567890}'],
		['an array typed into a varchar stays text', '[1, 2]', 'old', 'varchar(20)', false, '[1, 2]'],
		['a document object field becomes the parsed value', '{"a": [1, 2]}', { a: 1 }, 'object', true, { a: [1, 2] }],
		['invalid JSON in a document field is kept as typed', '{"a": ', { a: 1 }, 'object', true, '{"a": '],
		['a plain string field of a document stays text', '{"a": 1}', 'plain', 'string', true, '{"a": 1}']
	])('%s', (_label, text, original, type, document, expected) => {
		expect(editedFieldValue(text, original, type, document)).toEqual(expected);
	});

	it.each<[string, unknown, unknown, boolean]>([
		['the same text', 'abc', 'abc', false],
		['another text', 'abd', 'abc', true],
		['an edit left empty on NULL', '', null, false],
		['a text typed on NULL', 'x', null, true],
		['pretty JSON of an unchanged object', JSON.stringify({ a: 1 }, null, 2), { a: 1 }, false]
	])('a change is recorded only when the value changed: %s', (_label, committed, original, changed) => {
		expect(editChanged(committed, original)).toBe(changed);
	});
});

describe('field texts', () => {
	it.each<[string, string]>([
		['int8', 'numeric'],
		['double precision', 'numeric'],
		['boolean', 'boolean'],
		['timestamp with time zone', 'date'],
		['jsonb', 'json'],
		['bytea', 'binary'],
		['BLOB', 'binary'],
		['character varying', 'text']
	])('%s is shown as %s', (type, kind) => {
		expect(fieldKind(type)).toBe(kind);
	});

	it.each<[unknown, string, string]>([
		[null, 'text', 'NULL'],
		[true, 'boolean', 'true'],
		[{ a: 1 }, 'jsonb', '{\n  "a": 1\n}'],
		['\\x00ff10', 'bytea', 'Binary data (3 bytes)'],
		['line 1\nline 2', 'text', 'line 1\nline 2']
	])('the list shows %j of %s as %j', (value, type, text) => {
		expect(listValueText(value, type)).toBe(text);
	});

	it('Copy Value names NULL and a missing value', () => {
		expect([copyValueText(null), copyValueText(undefined), copyValueText({ a: 1 }), copyValueText(7)]).toEqual(['NULL', 'undefined', '{\n  "a": 1\n}', '7']);
	});

	it('varchar(255) and varchar share one remembered format', () => {
		expect(formatMemoryKey('varchar(255)')).toBe(formatMemoryKey('VARCHAR'));
		expect(formatMemoryKey('character varying(10)')).toBe('character');
	});

	it.each<[unknown, string]>([
		[{ a: 1 }, 'json'],
		['[1, 2]', 'json'],
		['# Title\ntext', 'markdown'],
		['some **bold** word', 'markdown'],
		['SELECT * FROM t', 'formatted'],
		['<p>hi</p>', 'html'],
		['https://example.com/x', 'text'],
		['plain words', 'formatted'],
		['{not json', 'formatted']
	])('the first format of %j is %s', (value, format) => {
		expect(guessFormat(value)).toBe(format);
	});

	it.each<[unknown, string, string, string]>([
		[null, 'json', 'text', 'null'],
		[null, 'formatted', 'text', 'NULL'],
		[undefined, 'raw', 'text', 'undefined'],
		[{ a: 1, b: { c: 2 } }, 'formatted', 'jsonb', 'a: 1\nb: {\n    "c": 2\n  }'],
		[[1, 'x'], 'formatted', 'jsonb', '[0]: 1\n[1]: x'],
		[{ a: 1 }, 'raw', 'jsonb', '{"a":1}'],
		[{ a: 1 }, 'markdown', 'jsonb', '```json\n{\n  "a": 1\n}\n```'],
		['{"a":1}', 'json', 'text', '{\n  "a": 1\n}'],
		['not json', 'json', 'text', 'not json'],
		// Beyond a double's exact range the digits stand as stored.
		['12345678901234567890', 'formatted', 'numeric', '12345678901234567890']
	])('%j in %s (%s) reads %j', (value, format, type, text) => {
		expect(formatText(value, format as never, type)).toBe(text);
	});

	it.each<[string, string, string]>([
		['User Name', 'json', 'username.json'],
		['notes-2024', 'markdown', 'notes2024.md'],
		['ü', 'html', 'field.html'],
		['raw_text', 'raw', 'raw_text.txt']
	])('Download of %s as %s is %s', (field, format, name) => {
		expect(downloadFile(field, format as never).name).toBe(name);
	});

	it('without a DOM to sanitise in, markup is shown escaped, never as is', () => {
		vi.spyOn(console, 'warn').mockImplementation(() => undefined);
		const evil = '<img src=x onerror="alert(1)"><script>alert(2)</script>';
		for (const out of [renderHtml(evil), renderMarkdown(evil)]) {
			expect(out).not.toContain('<script');
			expect(out).not.toContain('<img');
			expect(out).toContain('&lt;script&gt;');
		}
	});
});
