import { describe, expect, it } from 'vitest';
import { cellEditorHint, cellEditorKind, cellEditorProblem, takesLineBreaks } from './cell-editor';

describe('cell editor rules', () => {
	it.each([
		[{ type: 'text' }, 'text'],
		[{ type: 'varchar(20)', valueKind: 'string' }, 'text'],
		[{ type: 'jsonb' }, 'json'],
		[{ type: 'JSON', valueKind: 'string' }, 'json'],
		[{ type: 'date', valueKind: 'date' }, 'value'],
		[{ type: 'timestamp with time zone' }, 'value'],
		[{ type: 'INT', valueKind: 'int32' }, 'value'],
		[{ type: 'bytea', bytes: true }, 'bytes']
	] as const)('%j is edited as %s', (column, kind) => {
		expect(cellEditorKind(column)).toBe(kind);
	});

	it('offers a new line only where the value may hold one', () => {
		expect(takesLineBreaks('text')).toBe(true);
		expect(takesLineBreaks('json')).toBe(true);
		expect(takesLineBreaks('value')).toBe(false);
		expect(cellEditorHint('value', false)).toBe('Enter saves, Escape cancels');
		expect(cellEditorHint('text', true)).toBe('Enter saves, Shift+Enter starts a new line, Escape cancels; ␍ marks a carriage return');
		expect(cellEditorHint('json', false)).toContain('JSON');
	});

	it('takes only valid JSON in a JSON column', () => {
		expect(cellEditorProblem('json', '{"a": [1, 2]}')).toBeNull();
		expect(cellEditorProblem('json', '"text"')).toBeNull();
		expect(cellEditorProblem('json', '{"a": ')).toMatch(/^Not valid JSON: /);
		expect(cellEditorProblem('json', 'not json')).toMatch(/^Not valid JSON: /);
		expect(cellEditorProblem('text', '{"a": ')).toBeNull();
	});
});
