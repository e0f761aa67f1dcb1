/**
 * The command client: every call to the native side goes through one of four
 * ways, which differ only in what a failure does.
 *   invokeCommand  reports the failure (notice by category) and rethrows it
 *   invokeQuiet    rethrows it untouched; the caller decides what to show
 *   invokeResult   never throws: { data, error }
 *   invoke         raw; for the few screens that call the shell directly
 */
import { getBridge } from '$lib/native/bridge';
import {
	ErrorCodes,
	isBackendError,
	isErrorShaped,
	normalizeError,
	policyFor,
	userFacingMessage,
	type ClientError
} from './errors';
import { toastStore } from '$lib/stores/toasts.svelte';

export type CommandArgs = Record<string, unknown>;

export interface Envelope<T> {
	data: T | null;
	error: ClientError | null;
}

export class DesktopRuntimeMissing extends Error {
	constructor(readonly command: string) {
		super(`The desktop runtime is not available (command "${command}")`);
		this.name = 'DesktopRuntimeMissing';
	}
}

export function hasDesktopRuntime(): boolean {
	return getBridge() !== null;
}

/** Drops members that are undefined: an absent argument is left out, never sent as null. */
function compact(args: CommandArgs | undefined): CommandArgs {
	const out: CommandArgs = {};
	if (!args) return out;
	for (const [key, value] of Object.entries(args)) if (value !== undefined) out[key] = value;
	return out;
}

async function call<T>(name: string, args?: CommandArgs): Promise<T> {
	const bridge = getBridge();
	if (!bridge) throw new DesktopRuntimeMissing(name);
	try {
		return (await bridge.invoke(name, compact(args))) as T;
	} catch (reason) {
		if (reason instanceof Error) {
			const wrapped = new Error(`Command ${name} failed: ${reason.message}`, { cause: reason });
			throw wrapped;
		}
		throw reason;
	}
}

export function invoke<T = unknown>(name: string, args?: CommandArgs): Promise<T> {
	return call<T>(name, args);
}

export function invokeQuiet<T = unknown>(name: string, args?: CommandArgs): Promise<T> {
	return call<T>(name, args);
}

export async function invokeCommand<T = unknown>(name: string, args?: CommandArgs): Promise<T> {
	try {
		return await call<T>(name, args);
	} catch (reason) {
		reportFailure(name, reason);
		throw reason;
	}
}

export async function invokeResult<T = unknown>(name: string, args?: CommandArgs): Promise<Envelope<T>> {
	try {
		return { data: await call<T>(name, args), error: null };
	} catch (reason) {
		return { data: null, error: normalizeError(reason) };
	}
}

// --- reporting --------------------------------------------------------------

const WARN_EVERY_MS = 30_000;
const WARN_FORGET_MS = 60_000;
const NOTICE_EVERY_MS = 1000;
const NOTICE_FORGET_MS = 2000;

const warned = new Map<string, number>();
const noticed = new Map<string, number>();

function purge(memory: Map<string, number>, olderThan: number, now: number): void {
	for (const [key, at] of memory) if (now - at > olderThan) memory.delete(key);
}

/** Shows a failed toasting command to the user by its category's policy. */
export function reportFailure(command: string, reason: unknown, now: number = Date.now()): void {
	if (!isBackendError(reason) && !isErrorShaped(reason)) {
		const key = `${command}\u0000${String(reason instanceof Error ? reason.message : reason)}`;
		const last = warned.get(key);
		if (last === undefined || now - last >= WARN_EVERY_MS) {
			purge(warned, WARN_FORGET_MS, now);
			warned.set(key, now);
			console.warn(`Command ${command} failed with a value that is not an error record`, reason);
		}
	}
	const error = normalizeError(reason, () => now);
	if (error.code === ErrorCodes.QUERY_CANCELLED) return;
	console.error(
		`[${error.code}] ${command}: ${error.message}`,
		{ category: error.category, retryable: error.retryable }
	);
	if (error.code === ErrorCodes.CONNECTION_ERROR) return;
	const policy = policyFor(error.category);
	if (!policy.showToast) return;
	purge(noticed, NOTICE_FORGET_MS, now);
	const shownAt = noticed.get(error.message);
	if (shownAt !== undefined && now - shownAt < NOTICE_EVERY_MS) return;
	noticed.set(error.message, now);
	toastStore.error(policy.defaultTitle, userFacingMessage(error.message, error.code));
}

/** Forgets the de-duplication memory; for tests. */
export function resetReporting(): void {
	warned.clear();
	noticed.clear();
}

// --- result contract ----------------------------------------------------------

export const RESULT_CONTRACT_VERSION = 1;

/** Query results must be of the contract version this build reads. */
export function checkResultContract<T>(result: T): T {
	const version = (result as { contractVersion?: unknown } | null)?.contractVersion;
	if (version === undefined || version === null) {
		console.warn('Query result carries no contract version; reading it as version 1');
		return result;
	}
	if (version !== RESULT_CONTRACT_VERSION) {
		throw new Error(
			`Query result contract version mismatch: app expects v${RESULT_CONTRACT_VERSION}, backend sent v${String(version)}. Please update the app.`
		);
	}
	return result;
}
