import { describe, expect, it } from 'vitest';
import { categoryFromCode, INTERNAL_ERROR_MESSAGE, normalizeError, policyFor, runtimeErrorText } from './errors';

const NOW = 1_700_000_000_000;
const now = () => NOW;

describe('normalizeError', () => {
	it.each<[string, unknown, Record<string, unknown>]>([
		[
			'a back-end error, kept with a timestamp',
			{ code: 'CONN_012', message: 'password authentication failed', category: 'CONNECTION', context: { host: 'db' } },
			{ code: 'CONN_012', message: 'password authentication failed', category: 'CONNECTION', context: { host: 'db' }, timestamp: NOW }
		],
		[
			'a back-end error keeps its own timestamp and an unknown category',
			{ code: 'AI_004', message: 'quota', category: 'ASSISTANT', timestamp: 5 },
			{ code: 'AI_004', category: 'ASSISTANT', timestamp: 5 }
		],
		[
			'an error record without category: derived from the code, retryable by policy',
			{ code: 'SCHEMA_001', message: 'gone' },
			{ code: 'SCHEMA_001', message: 'gone', category: 'SCHEMA', retryable: true, timestamp: NOW }
		],
		[
			'a record with only a message gets SYS_003',
			{ message: 'no code here' },
			{ code: 'SYS_003', message: 'no code here', category: 'SYSTEM', retryable: false }
		],
		[
			'a record with only a code gets an empty message',
			{ code: 'QUERY_009' },
			{ code: 'QUERY_009', message: '', category: 'QUERY', retryable: false }
		],
		['plain text', 'socket closed', { code: 'SYS_003', message: 'socket closed', category: 'UNKNOWN', retryable: false }],
		['an Error object', new Error('broken pipe'), { code: 'SYS_003', message: 'broken pipe', category: 'UNKNOWN' }],
		[
			'a panic text',
			"thread 'tokio-runtime-worker' panicked at src/pool.rs:42:9",
			{ code: 'SYS_010', message: INTERNAL_ERROR_MESSAGE, category: 'UNKNOWN', retryable: false }
		],
		[
			'a failed unwrap inside an Error',
			new Error('called `Option::unwrap()` on a `None` value'),
			{ code: 'SYS_010', message: INTERNAL_ERROR_MESSAGE }
		],
		['an out-of-bounds index', 'INDEX OUT OF BOUNDS: the len is 3', { code: 'SYS_010' }],
		['an arithmetic overflow', 'attempt to multiply with overflow', { code: 'SYS_010' }],
		['overflow words without an operation stay text', 'attempt to connect with overflow', { code: 'SYS_003' }],
		['nothing useful', 42, { code: 'SYS_003', message: 'An unexpected error occurred' }],
		['null', null, { code: 'SYS_003', message: 'An unexpected error occurred' }],
		[
			'an object whose message is not text',
			{ message: 12, timestamp: 3 },
			{ code: 'SYS_003', message: '12', category: 'UNKNOWN' }
		]
	])('%s', (_label, value, expected) => {
		const record = normalizeError(value, now);
		expect(record).toMatchObject(expected);
		expect(record.raw).toBe(value);
	});

	it('leaves retryable unset on back-end errors that carry a category', () => {
		expect(normalizeError({ code: 'CONN_011', message: 'x', category: 'CONNECTION' }).retryable).toBeUndefined();
	});
});

describe('categories', () => {
	it.each([
		['CONN_002', 'CONNECTION'],
		['QUERY_002', 'QUERY'],
		['SCHEMA_1', 'SCHEMA'],
		['TX_1', 'TRANSACTION'],
		['VALID_1', 'VALIDATION'],
		['SESSION_1', 'SESSION'],
		['EXPORT_1', 'EXPORT'],
		['IMPORT_1', 'IMPORT'],
		['SYS_010', 'SYSTEM'],
		['RES_1', 'RESOURCE'],
		['ENC_002', 'UNKNOWN'],
		['conn_002', 'UNKNOWN']
	])('%s is %s', (code, category) => {
		expect(categoryFromCode(code)).toBe(category);
	});

	it('an unknown category uses the "Error" policy for 8000 ms', () => {
		expect(policyFor('ASSISTANT')).toMatchObject({ defaultTitle: 'Error', toastDuration: 8000, showToast: true });
		expect(policyFor('VALIDATION').showToast).toBe(false);
	});
});

describe('runtimeErrorText', () => {
	it.each<[string, string | null | undefined, string | null]>([
		[
			'a failed connect: the engine text under its own code',
			'[CONN_012] Failed to create provider: [CONN_012] password authentication failed for user "app"',
			'[CONN_012] password authentication failed for user "app"'
		],
		[
			'a failed rebuild, wrapped twice',
			'Failed to create provider: [CONN_009] Failed to create provider: [CONN_001] could not connect: Connection refused',
			'[CONN_001] could not connect: Connection refused'
		],
		['a wrapping with a text but no inner code', '[CONN_009] Failed to create provider: boom', '[CONN_009] boom'],
		['nothing under the wrapping', '[CONN_009] Failed to create provider: ', '[CONN_009] Failed to create provider: '],
		['another text as it is', '[CONN_011] Connection lost', '[CONN_011] Connection lost'],
		['a text naming the wrapper further on', 'Ping failed; Failed to create provider: x', 'Ping failed; Failed to create provider: x'],
		['no message', null, null],
		['an empty message', '', null]
	])('%s', (_label, message, shown) => {
		expect(runtimeErrorText(message)).toBe(shown);
	});
});
