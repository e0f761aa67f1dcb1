import { describe, expect, it } from 'vitest';
import { messageText, scopeKey, splitAnswer, toolLinesFromBlocks, type ContentBlock } from './chat';

describe('answer segments', () => {
	it('cuts markdown and code boxes, each box with its language', () => {
		const text =
			'Two ways:\n\n```sql\nSELECT 1;\n```\nor\n```\nSELECT 2\nFROM t;\n```\n```js\ndb.users.find({})\n```';
		expect(splitAnswer(text)).toEqual([
			{ kind: 'markdown', text: 'Two ways:\n\n' },
			{ kind: 'code', language: 'sql', code: 'SELECT 1;' },
			{ kind: 'markdown', text: '\nor\n' },
			{ kind: 'code', language: 'sql', code: 'SELECT 2\nFROM t;' },
			{ kind: 'code', language: 'js', code: 'db.users.find({})' }
		]);
	});

	it('keeps an unclosed fence as text while the answer streams', () => {
		expect(splitAnswer('Here:\n```sql\nSELECT')).toEqual([{ kind: 'markdown', text: 'Here:\n```sql\nSELECT' }]);
	});

	it('shows the text blocks of a stored answer, else its content', () => {
		const blocks: ContentBlock[] = [
			{ kind: 'text', text: 'A' },
			{ kind: 'tool_use', tool_use: { id: '1', name: 'list_tables', input: {} } },
			{ kind: 'text', text: 'B' }
		];
		expect(messageText({ content: 'ignored', blocks })).toBe('A\n\nB');
		expect(messageText({ content: 'plain' })).toBe('plain');
	});
});

describe('tool call lines', () => {
	it('pairs each call with its outcome: row counts, refusals and errors', () => {
		const blocks: ContentBlock[] = [
			{ kind: 'tool_use', tool_use: { id: 'a', name: 'execute_statement', input: { sql: 'SELECT * FROM users' } } },
			{ kind: 'tool_use', tool_use: { id: 'b', name: 'execute_statement', input: { sql: 'DELETE FROM users' } } },
			{ kind: 'tool_use', tool_use: { id: 'c', name: 'get_key', input: { key: 'user:42' } } },
			{ kind: 'tool_use', tool_use: { id: 'd', name: 'execute_statement', input: { sql: 'SELECT 1' } } },
			{ kind: 'tool_use', tool_use: { id: 'e', name: 'list_tables', input: {} } },
			{ kind: 'tool_use', tool_use: { id: 'f', name: 'get_table_schema', input: { tables: ['users', 'orders'] } } },
			{ kind: 'tool_result', tool_result: { tool_use_id: 'a', content: { kind: 'json', json: { rows: [[1], [2]], truncated: false } }, is_error: false } },
			{ kind: 'tool_result', tool_result: { tool_use_id: 'b', content: { kind: 'text', text: 'Statement refused: DELETE is not a read' }, is_error: true } },
			{ kind: 'tool_result', tool_result: { tool_use_id: 'c', content: { kind: 'text', text: 'connection lost' }, is_error: true } },
			{ kind: 'tool_result', tool_result: { tool_use_id: 'd', content: { kind: 'text', text: '{"row_count":1}' }, is_error: false } },
			{ kind: 'tool_result', tool_result: { tool_use_id: 'e', content: { kind: 'json', json: { tables: [{ name: 'a' }, { name: 'b' }] } }, is_error: false } }
		];
		expect(toolLinesFromBlocks(blocks).map((l) => [l.tool, l.target, l.outcome])).toEqual([
			['execute_statement', 'SELECT * FROM users', '2 rows'],
			['execute_statement', 'DELETE FROM users', 'refused'],
			['get_key', 'user:42', 'error'],
			['execute_statement', 'SELECT 1', '1 row'],
			['list_tables', '', '2 tables'],
			['get_table_schema', 'users, orders', '']
		]);
		expect(toolLinesFromBlocks(undefined)).toEqual([]);
	});

	it.each([
		['Statement rejected by safety classifier: DROP is not allowed', 'refused'],
		['Statement requires user confirmation and cannot be auto-executed: CTE contains or drives a write', 'refused'],
		['ERROR: cannot execute DELETE in a read-only transaction', 'refused'],
		['connection lost', 'error']
	])('a failed call reading %j is shown as %s', (text, outcome) => {
		const blocks: ContentBlock[] = [
			{ kind: 'tool_use', tool_use: { id: 'a', name: 'execute_statement', input: { statement: 'DELETE FROM t' } } },
			{ kind: 'tool_result', tool_result: { tool_use_id: 'a', content: { kind: 'text', text }, is_error: true } }
		];
		expect(toolLinesFromBlocks(blocks).map((l) => l.outcome)).toEqual([outcome]);
	});

	it('keys the scope by connection and database', () => {
		expect(scopeKey('c1', 'shop')).toBe('c1::shop');
		expect(scopeKey('c1', null)).toBe('c1::');
		expect(scopeKey(null, 'shop')).toBeNull();
	});
});
