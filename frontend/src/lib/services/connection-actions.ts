/**
 * The only ways screens change saved connections. Every action that changes
 * the tree reloads it afterwards.
 */
import { ErrorCodes, normalizeError } from '$lib/client/errors';
import { hasDesktopRuntime, invokeQuiet, reportFailure } from '$lib/client/invoke';
import { readTextFile, saveFileDialog, writeTextFile } from '$lib/client/shell';
import type { ConnectionFormData, ConnectionTree, SavedConnection } from '$lib/connections/types';
import { connectionsStore, flattenGroups } from '$lib/stores/connections.svelte';
import { passwordPromptStore } from '$lib/stores/prompts.svelte';
import { recentConnections } from '$lib/stores/recent-connections.svelte';
import { systemSchemaPrefs } from '$lib/stores/system-schema-prefs.svelte';
import {
	connectionService as service,
	type ExportScope,
	type ImportStrategy,
	type ImportSummary
} from './connection-service';
import { serviceFacade } from './facade';

function applyTree(tree: ConnectionTree | null | undefined): void {
	connectionsStore.setConnectionGroups(flattenGroups(tree?.groups ?? []));
	connectionsStore.setRootConnections(tree?.ungroupedConnections ?? []);
	connectionsStore.markLoaded();
}

export async function reloadConnectionTree(): Promise<void> {
	applyTree(await service.getTree());
}

let prefetched: Promise<ConnectionTree> | null = null;

/** The tree the page's own first script asked for before the modules loaded; taken once. */
function takePageTree(): Promise<ConnectionTree> | null {
	if (typeof window === 'undefined') return null;
	const page = window as { __KORVANEST_EARLY_TREE__?: unknown };
	const early = page.__KORVANEST_EARLY_TREE__;
	delete page.__KORVANEST_EARLY_TREE__;
	return early instanceof Promise ? (early as Promise<ConnectionTree>) : null;
}

/**
 * Asks for the tree while the first screen is still being built, so that the
 * back end reads it in the meantime; the next initialisation takes the answer.
 * The page's first script may have asked already: that answer is taken instead.
 */
export function prefetchConnectionTree(): void {
	if (prefetched || !hasDesktopRuntime()) return;
	prefetched = takePageTree() ?? service.getTree();
	prefetched.catch(() => {}); // the initialisation that takes it reports the failure
}

export async function initializeConnections(): Promise<void> {
	connectionsStore.setLoading(true);
	connectionsStore.setError(null);
	const early = prefetched;
	prefetched = null;
	try {
		await serviceFacade.initialize();
		if (early) applyTree(await early);
		else await reloadConnectionTree();
	} catch (error) {
		console.error('Failed to load connections', error);
		connectionsStore.setError('Failed to load connections');
	} finally {
		connectionsStore.setLoading(false);
	}
}

async function thenReload<T>(run: Promise<T>): Promise<T> {
	const result = await run;
	await reloadConnectionTree();
	return result;
}

export const createConnection = (data: ConnectionFormData, groupId?: string) =>
	thenReload(service.create(data, groupId));
export const updateConnection = (id: string, data: ConnectionFormData) => {
	// An edited connection may now hold its password: the next connect tries it first again.
	declined.delete(id);
	return thenReload(service.update(id, data));
};
export const patchConnection = (id: string, data: Partial<SavedConnection>) =>
	thenReload(service.patch(id, data));
export const duplicateConnection = (id: string, targetGroupId?: string | null) =>
	thenReload(service.duplicate(id, targetGroupId));
export const toggleFavoriteConnection = (id: string) => thenReload(service.toggleFavorite(id));
export const activateConnection = (id: string) => thenReload(service.activate(id));
export const disconnectConnection = (id: string) => thenReload(service.disconnect(id));
export const createGroup = (name: string, description?: string, parentId?: string) =>
	thenReload(service.createGroup({ name, description, parentId }));
export const renameGroup = (id: string, name: string) => thenReload(service.renameGroup(id, name));
export const moveGroup = (groupId: string, targetParentId: string | undefined, targetIndex: number) =>
	thenReload(service.moveGroup(groupId, targetParentId, targetIndex));
export const moveConnection = (connectionId: string, targetGroupId: string, position?: number) =>
	thenReload(service.moveToGroup(connectionId, targetGroupId, position));

/** Several connections into one place at positions p, p + 1, ...; one reload at the end. */
export async function moveConnections(ids: string[], targetGroupId: string, position?: number): Promise<void> {
	try {
		for (const [i, id] of ids.entries())
			await service.moveToGroup(id, targetGroupId, position === undefined ? undefined : position + i);
	} finally {
		await reloadConnectionTree();
	}
}

function clearSelectionIfGone(): void {
	const id = connectionsStore.selectedConnectionId;
	if (id !== null && connectionsStore.getConnectionById(id) === null) connectionsStore.clearSelection();
}

export async function deleteGroup(id: string): Promise<void> {
	await service.deleteGroup(id);
	await reloadConnectionTree();
	clearSelectionIfGone();
}

export async function deleteGroups(ids: string[]): Promise<void> {
	try {
		for (const id of ids) await service.deleteGroup(id);
	} finally {
		await reloadConnectionTree();
		clearSelectionIfGone();
	}
}

async function forgetConnection(id: string): Promise<void> {
	await service.remove(id);
	await systemSchemaPrefs.clearForConnection(id);
	recentConnections.remove(id);
	if (connectionsStore.selectedConnectionId === id) connectionsStore.clearSelection();
}

export async function deleteConnection(id: string): Promise<void> {
	await forgetConnection(id);
	await reloadConnectionTree();
}

export async function deleteConnections(ids: string[]): Promise<void> {
	try {
		for (const id of ids) await forgetConnection(id);
	} finally {
		connectionsStore.clearSelection();
		await reloadConnectionTree();
	}
}

export const SAMPLE_CONNECTION_NAME = 'Sample Database';

export async function ensureSampleConnection(): Promise<SavedConnection> {
	const filePath = await service.ensureSampleDb();
	const existing = connectionsStore.allConnections.find(
		(c) => c.type === 'sqlite' && c.config?.filePath === filePath
	);
	if (existing) return existing;
	const created = await service.create({
		name: SAMPLE_CONNECTION_NAME,
		type: 'sqlite',
		config: { mode: 'readwrite', foreignKeys: true, type: 'sqlite', filePath },
		tags: []
	});
	await reloadConnectionTree();
	return created;
}

/**
 * Whether a connect failed for want of the right password. The connect answer
 * carries its provider's own code, so the code alone tells.
 */
export function isAuthenticationFailure(error: unknown): boolean {
	return normalizeError(error).code === ErrorCodes.AUTH_FAILED;
}

/**
 * Connects; when the back end needs a password, asks for one once and retries
 * with it. The first attempt is quiet so that an authentication failure opens
 * only the password prompt, not an error notice beside it; other failures are
 * reported as for any toasting command.
 */
/**
 * Connects, asking for the password when the server wants one. `quiet`: the caller
 * shows the failure itself (the workspace's inline message), so it is not reported here too.
 */
export async function connectWithPasswordPrompt(
	id: string,
	options: { automatic?: boolean; quiet?: boolean } = {}
): Promise<void> {
	// Once the server refused this connection without a password and the user
	// cancelled the prompt, nothing logs in without one again: a reconnect the
	// page starts on its own gives up, and one the user asks for (Retry, Connect)
	// asks for the password first. Each attempt without it is a failed login
	// the server may count; Cancel means no attempt.
	const declinedWith = declined.get(id);
	if (declinedWith !== undefined) {
		if (options.automatic) throw declinedWith;
		const connection = connectionsStore.getConnectionById(id);
		if (connection) {
			await connectWithTypedPassword(id, connection, declinedWith);
			await reloadConnectionTree();
			return;
		}
		declined.delete(id);
	}
	try {
		await invokeQuiet('connections_connect', { id });
	} catch (first) {
		const connection = connectionsStore.getConnectionById(id);
		if (!isAuthenticationFailure(first) || !connection) {
			if (!options.quiet) reportFailure('connections_connect', first);
			throw first;
		}
		await connectWithTypedPassword(id, connection, notGiven(first));
	}
	await reloadConnectionTree();
}

/** Asks for the password and connects with it; a cancelled prompt connects nothing and fails with `refusal`. */
async function connectWithTypedPassword(id: string, connection: SavedConnection, refusal: unknown): Promise<void> {
	const password = await passwordPromptStore.requestPassword(connection);
	if (password === null) {
		declined.set(id, refusal);
		throw refusal;
	}
	declined.delete(id);
	await service.connect(id, password);
}

/** What a cancelled prompt leaves: not connected, and why the server wanted a password. */
function notGiven(first: unknown): unknown {
	const error = normalizeError(first);
	return { ...error, message: `Not connected: no password was given. Without one the server answered: ${error.message}` };
}

/** Connections whose password prompt the user cancelled, with the failure it answered. */
const declined = new Map<string, unknown>();

/** For tests: no prompt counts as cancelled. */
export function forgetDeclinedPasswords(): void {
	declined.clear();
}

export const switchDatabase = (connectionId: string, databaseName: string) =>
	service.switchDatabase(connectionId, databaseName);
export const setRuntimePassword = (id: string, password: string | null) =>
	service.setRuntimePassword(id, password);

// --- file transfer --------------------------------------------------------------

export function exportFileName(date: Date = new Date()): string {
	const pad = (n: number) => String(n).padStart(2, '0');
	return `korvanest-connections-${date.getFullYear()}-${pad(date.getMonth() + 1)}-${pad(date.getDate())}.json`;
}

/** True when the file was written; false when the user cancelled the save dialog. */
export async function exportConnectionsToFile(password: string, scope: ExportScope): Promise<boolean> {
	const text = await service.exportConnections(password, scope);
	const path = await saveFileDialog({
		defaultPath: exportFileName(),
		filters: [{ name: 'JSON', extensions: ['json'] }]
	});
	if (!path) return false;
	await writeTextFile(path, text);
	return true;
}

export type ImportFailure = 'INVALID_FILE' | 'NEWER_VERSION' | 'WRONG_PASSWORD' | 'CORRUPTED_DATA';

export class ImportError extends Error {
	constructor(message: ImportFailure | string) {
		super(message);
		this.name = 'ImportError';
	}
}

export const SUPPORTED_EXPORT_VERSION = 1;

/** Checks the file before anything is sent: JSON with version, encryption and data. */
export function checkEnvelope(text: string): void {
	let parsed: unknown;
	try {
		parsed = JSON.parse(text);
	} catch {
		throw new ImportError('INVALID_FILE');
	}
	if (typeof parsed !== 'object' || parsed === null || Array.isArray(parsed)) throw new ImportError('INVALID_FILE');
	const envelope = parsed as Record<string, unknown>;
	if (!('version' in envelope) || !('encryption' in envelope) || !('data' in envelope))
		throw new ImportError('INVALID_FILE');
	const version = Number(envelope.version);
	if (!Number.isFinite(version)) throw new ImportError('INVALID_FILE');
	if (version > SUPPORTED_EXPORT_VERSION) throw new ImportError('NEWER_VERSION');
}

export async function importConnectionsFromText(
	text: string,
	password: string,
	strategy: ImportStrategy = 'skip'
): Promise<ImportSummary> {
	checkEnvelope(text);
	const { data, error } = await service.importConnections(text, password, strategy);
	if (error) {
		if (error.code === ErrorCodes.WRONG_PASSWORD) throw new ImportError('WRONG_PASSWORD');
		if (error.code === ErrorCodes.INVALID_ENCRYPTED_DATA) throw new ImportError('CORRUPTED_DATA');
		throw new ImportError(error.message || 'INVALID_FILE');
	}
	if (!data) throw new ImportError('INVALID_FILE');
	return data;
}

export async function importConnectionsFromFile(
	path: string,
	password: string,
	strategy: ImportStrategy = 'skip'
): Promise<ImportSummary> {
	return importConnectionsFromText(await readTextFile(path), password, strategy);
}
