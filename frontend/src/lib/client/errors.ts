/**
 * One error record for every failure a screen sees, whatever shape the native
 * side or the runtime threw, and the per-category policy that decides whether
 * and how it is shown.
 */

export const ERROR_CATEGORIES = [
	'CONNECTION',
	'QUERY',
	'SCHEMA',
	'TRANSACTION',
	'VALIDATION',
	'SESSION',
	'EXPORT',
	'IMPORT',
	'SYSTEM',
	'RESOURCE',
	'UNKNOWN'
] as const;

export type ErrorCategory = (typeof ERROR_CATEGORIES)[number];

export interface ClientError {
	code: string;
	message: string;
	/** Usually an ErrorCategory; the back end may send others, which use the UNKNOWN policy. */
	category: string;
	context?: Record<string, string>;
	timestamp: number;
	retryable?: boolean;
	raw: unknown;
}

export interface CategoryPolicy {
	showToast: boolean;
	/** 0 keeps the notice until it is dismissed. */
	toastDuration: number;
	retryable: boolean;
	showRetryButton: boolean;
	showReportButton: boolean;
	defaultTitle: string;
}

function policy(
	showToast: boolean,
	toastDuration: number,
	retryable: boolean,
	showReportButton: boolean,
	defaultTitle: string
): CategoryPolicy {
	return {
		showToast,
		toastDuration,
		retryable,
		showRetryButton: retryable,
		showReportButton,
		defaultTitle
	};
}

export const categoryPolicy: Readonly<Record<ErrorCategory, CategoryPolicy>> = {
	CONNECTION: policy(true, 0, true, false, 'Connection Error'),
	QUERY: policy(true, 8000, false, false, 'Query Error'),
	SCHEMA: policy(true, 5000, true, false, 'Schema Error'),
	TRANSACTION: policy(true, 5000, false, false, 'Transaction Error'),
	VALIDATION: policy(false, 5000, false, false, 'Validation Error'),
	SESSION: policy(true, 0, false, false, 'Session Error'),
	EXPORT: policy(true, 5000, true, false, 'Export Error'),
	IMPORT: policy(true, 5000, true, false, 'Import Error'),
	SYSTEM: policy(true, 8000, false, true, 'System Error'),
	RESOURCE: policy(true, 5000, false, false, 'Resource Error'),
	UNKNOWN: policy(true, 8000, false, true, 'Error')
};

/** Codes the client itself reacts to. */
export const ErrorCodes = {
	CONNECTION_NOT_FOUND: 'CONN_002',
	NOT_CONNECTED: 'CONN_008',
	CONNECTION_ERROR: 'CONN_011',
	AUTH_FAILED: 'CONN_012',
	QUERY_CANCELLED: 'QUERY_002',
	WRONG_PASSWORD: 'ENC_002',
	INVALID_ENCRYPTED_DATA: 'ENC_005',
	CLIENT_FALLBACK: 'SYS_003',
	INTERNAL_CRASH: 'SYS_010'
} as const;

export const INTERNAL_ERROR_MESSAGE =
	'An internal error occurred. The issue has been logged — please try again.';

const PREFIXES: ReadonlyArray<readonly [string, ErrorCategory]> = [
	['CONN_', 'CONNECTION'],
	['QUERY_', 'QUERY'],
	['SCHEMA_', 'SCHEMA'],
	['TX_', 'TRANSACTION'],
	['VALID_', 'VALIDATION'],
	['SESSION_', 'SESSION'],
	['EXPORT_', 'EXPORT'],
	['IMPORT_', 'IMPORT'],
	['SYS_', 'SYSTEM'],
	['RES_', 'RESOURCE']
];

export function categoryFromCode(code: string): ErrorCategory {
	for (const [prefix, category] of PREFIXES) if (code.startsWith(prefix)) return category;
	return 'UNKNOWN';
}

export function policyFor(category: string): CategoryPolicy {
	return (categoryPolicy as Record<string, CategoryPolicy>)[category] ?? categoryPolicy.UNKNOWN;
}

function isRecord(value: unknown): value is Record<string, unknown> {
	return typeof value === 'object' && value !== null;
}

/** The back end's error: an object carrying code, message and category. */
export function isBackendError(value: unknown): value is Record<string, unknown> {
	return isRecord(value) && 'code' in value && 'message' in value && 'category' in value;
}

/** A plain object that looks like an error record but is not an Error and has no timestamp yet. */
export function isErrorShaped(value: unknown): value is Record<string, unknown> {
	if (!isRecord(value) || value instanceof Error || Array.isArray(value)) return false;
	if (typeof value.timestamp === 'number') return false;
	return typeof value.code === 'string' || typeof value.message === 'string';
}

// Texts a crashing native task leaves behind; never shown to the user as they stand.
const CRASH_PATTERNS: readonly RegExp[] = [
	/panicked at/i,
	/called `?(option|result)::(unwrap|expect)(_err)?\(\)`? on an? `?(none|err|ok)\b/i,
	/index out of bounds/i,
	/attempt to (add|subtract|multiply|divide)\b.*with overflow/i
];

export function looksLikeCrash(text: string): boolean {
	return CRASH_PATTERNS.some((pattern) => pattern.test(text));
}

function textOf(value: unknown): string {
	if (typeof value === 'string') return value;
	if (value instanceof Error) return value.message;
	if (isRecord(value) && 'message' in value && value.message !== undefined && value.message !== null)
		return String(value.message);
	return 'An unexpected error occurred';
}

function contextOf(value: unknown): Record<string, string> | undefined {
	if (!isRecord(value)) return undefined;
	const out: Record<string, string> = {};
	for (const [key, entry] of Object.entries(value)) out[key] = String(entry);
	return out;
}

export function normalizeError(value: unknown, now: () => number = Date.now): ClientError {
	if (isBackendError(value)) {
		const record = value as Record<string, unknown>;
		return {
			...record,
			code: String(record.code),
			message: String(record.message ?? ''),
			category: String(record.category),
			timestamp: typeof record.timestamp === 'number' ? record.timestamp : now(),
			raw: value
		} as ClientError;
	}
	if (isErrorShaped(value)) {
		const code = typeof value.code === 'string' ? value.code : ErrorCodes.CLIENT_FALLBACK;
		const category = categoryFromCode(code);
		return {
			code,
			message: typeof value.message === 'string' ? value.message : '',
			category,
			context: contextOf(value.context),
			timestamp: now(),
			retryable: policyFor(category).retryable,
			raw: value
		};
	}
	const text = textOf(value);
	const crashed = looksLikeCrash(text);
	return {
		code: crashed ? ErrorCodes.INTERNAL_CRASH : ErrorCodes.CLIENT_FALLBACK,
		message: crashed ? INTERNAL_ERROR_MESSAGE : text,
		category: 'UNKNOWN',
		timestamp: now(),
		retryable: false,
		raw: value
	};
}

// Our own wrapping of a failed connect, once as the answer's text and once more
// in the runtime record's "[CODE] text" form.
const CONNECT_WRAPPER = /^(?:\[[A-Z]+_\d+\] )?Failed to create provider: \[[A-Z]+_\d+\] /;

/**
 * What a user reads of a failure: a failed connect shows the engine's message
 * with its code on a line apart, not our "Failed to create provider: [CODE]"
 * wrapping. Other messages are shown as they are.
 */
export function userFacingMessage(message: string, code: string): string {
	const inner = message.replace(CONNECT_WRAPPER, '');
	return inner === message ? message : `${inner}\nCode: ${code}`;
}

const RECORD_CODE = /^\[([A-Z]+_\d+)\] /;
const CREATE_PREFIX = 'Failed to create provider: ';

/**
 * A connection's runtime-record message as a user reads it: the record keeps
 * our wrapping (once or twice "[CODE] Failed to create provider: "), which
 * says nothing; what is shown is the engine's own message under the innermost
 * code, "[CONN_012] password authentication failed …". Other texts are shown
 * as they are.
 */
export function runtimeErrorText(message: string | null | undefined): string | null {
	if (!message) return null;
	let rest = message;
	let code: string | null = null;
	let unwrapped = false;
	for (;;) {
		const found = RECORD_CODE.exec(rest);
		if (found) {
			code = found[1]!;
			rest = rest.slice(found[0].length);
			continue;
		}
		if (!rest.startsWith(CREATE_PREFIX)) break;
		rest = rest.slice(CREATE_PREFIX.length);
		unwrapped = true;
	}
	// Nothing under the wrapping: the wrapping is all there is to show.
	if (!unwrapped || rest === '') return message;
	return code ? `[${code}] ${rest}` : rest;
}

/** The text to show for any thrown value. */
export function errorMessage(value: unknown, fallback = 'An unexpected error occurred'): string {
	const message = normalizeError(value).message;
	return message === '' ? fallback : message;
}
