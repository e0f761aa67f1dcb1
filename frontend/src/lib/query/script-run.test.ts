import { describe, expect, it } from 'vitest';
import type { ScriptStatements } from '$lib/services/query-service';
import { chooseRunTarget, noRowsNote, outcomeSummary, resultSetLabel, resultSetsOf } from './script-run';

// The core's answer for a text, made here from given statement offsets.
function core(statements: [number, number][], atCursor: number | null = null, refused: string | null = null) {
	const asked: { text: string; cursor?: number }[] = [];
	const ask = async (text: string, cursor?: number): Promise<ScriptStatements> => {
		asked.push({ text, cursor });
		return { statements: statements.map(([start, end]) => ({ start, end })), atCursor, refused };
	};
	return { ask, asked };
}

describe('chooseRunTarget', () => {
	const text = "select 'Zürich 😀';\nselect 2 as b, 3 as c;\n";
	const second = text.indexOf('select 2');

	it.each([
		['the statement under the cursor', text, '', second + 4, core([[0, 18], [second, text.length - 1]], 1), { kind: 'statement', sql: 'select 2 as b, 3 as c;' }],
		['a text of one statement runs whole', 'select 1;', '', 3, core([[0, 9]], 0), { kind: 'statement', sql: 'select 1;' }],
		['a refused text is not run', 'copy t from stdin;\n1\n\\.', '', 0, core([], null, 'COPY … FROM stdin'), { kind: 'refused', message: 'COPY … FROM stdin' }],
		['a refused selection is not run', text, 'DELIMITER //', 0, core([], null, 'DELIMITER is a command'), { kind: 'refused', message: 'DELIMITER is a command' }],
		['a selection of one statement', text, ' select 2 as b ', second, core([[1, 14]]), { kind: 'statement', sql: 'select 2 as b' }],
		['a selection of several statements is a script', text, text, 0, core([[0, 18], [second, text.length - 1]]), { kind: 'script', sql: text }]
	] as const)('%s', async (_name, whole, selection, cursor, answer, expected) => {
		expect(await chooseRunTarget(whole, selection, cursor, answer.ask)).toEqual(expected);
	});

	it('asks with the cursor only when nothing is selected', async () => {
		const plain = core([[0, 9], [10, 18]], 0);
		await chooseRunTarget('select 1; select 2', '', 12, plain.ask);
		await chooseRunTarget('select 1; select 2', 'select 2', 12, plain.ask);
		expect(plain.asked).toEqual([
			{ text: 'select 1; select 2', cursor: 12 },
			{ text: 'select 2', cursor: undefined }
		]);
	});

	it('runs the whole text as before when the core cannot be asked', async () => {
		const failing = async (): Promise<ScriptStatements> => {
			throw new Error('not connected');
		};
		expect(await chooseRunTarget(' select 1; select 2 ', '', 3, failing)).toEqual({ kind: 'statement', sql: 'select 1; select 2' });
	});
});

describe('outcomeSummary', () => {
	const base = { index: 0, start: 0, end: 1, sql: 'x', kind: null, executionTimeMs: 1, error: null, rowsAffected: null, rowsReturned: null };
	it.each([
		[{ ...base, status: 'ok', rowsAffected: 0 }, '0 rows affected'],
		// MariaDB's count is the rows matched: its own line says what changed.
		[{ ...base, status: 'ok', rowsAffected: 10, info: 'Rows matched: 10  Changed: 0  Warnings: 0' }, 'Rows matched: 10  Changed: 0  Warnings: 0'],
		[{ ...base, status: 'ok', rowsReturned: 1 }, '1 row returned'],
		[{ ...base, status: 'ok', rowsReturned: 12345 }, '12,345 rows returned'],
		[{ ...base, status: 'ok' }, 'done'],
		[{ ...base, status: 'ok', kind: 'tcl', kept: 'Some changes were kept: a MyISAM table' }, 'Some changes were kept: a MyISAM table'],
		[{ ...base, status: 'error', error: { code: 'QUERY_001', message: 'duplicate key' } }, 'duplicate key'],
		[{ ...base, status: 'skipped' }, 'not run']
	] as const)('%j', (outcome, expected) => {
		expect(outcomeSummary(outcome)).toBe(expected);
	});
});

describe('noRowsNote', () => {
	it.each([
		[{ kind: 'write', totalRows: 3 }, '3 rows affected'],
		[{ kind: 'write', totalRows: 1 }, '1 row affected'],
		[{ kind: 'write', totalRows: 10, info: 'Rows matched: 10  Changed: 0  Warnings: 0' }, 'Rows matched: 10  Changed: 0  Warnings: 0'],
		[{ kind: 'ddl', totalRows: 0 }, '0 rows affected'],
		[{ kind: 'read', totalRows: 0 }, null],
		[null, null]
	] as const)('%j', (result, expected) => {
		expect(noRowsNote(result)).toBe(expected);
	});
});

describe('resultSetsOf', () => {
	it('lists a CALL’s later result sets after the first, and a plain answer alone', () => {
		const second = { rows: [[1], [2]] };
		const call = { rows: [[0]], moreResults: [second] };
		expect(resultSetsOf(call)).toEqual([call, second]);
		expect(resultSetsOf({ rows: [] })).toHaveLength(1);
		expect(resultSetsOf(null)).toEqual([]);
		expect(resultSetLabel(second, 1)).toBe('Result 2 · 2 rows');
	});
});
