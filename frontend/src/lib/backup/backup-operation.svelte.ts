/**
 * The one backup or restore the window runs at a time: its status, the last
 * progress report and the outcome, shared by both dialogs; and the runner
 * that starts a run, follows its "backup://progress" events and cancels it.
 */
import { normalizeError } from '$lib/client/errors';

export type OperationKind = 'backup' | 'restore';
export type OperationStatus = 'idle' | 'running' | 'success' | 'error' | 'cancelled';

export interface BackupProgress {
	percent: number | null;
	currentObject?: string;
	objectsCompleted?: number;
	objectsTotal?: number;
	bytesProcessed?: number;
	elapsedMs: number;
	estimatedRemainingMs?: number;
	status: string;
	outputLine?: string;
}

export interface BackupResult {
	success: boolean;
	cancelled: boolean;
	outputPath?: string;
	remoteLocation?: string;
	fileSize?: number;
	durationMs: number;
	objectsCount?: number;
	errorMessage?: string;
	cliOutput?: string;
	warning?: string;
	restoredCount?: number;
	failedCount?: number;
}

export interface Capabilities {
	requiresCliTools: boolean;
	supportsParallel: boolean;
	supportsSchemaOnly: boolean;
	supportsDataOnly: boolean;
	supportsDatabaseListing: boolean;
	supportedFormats: string[];
}

export const BUSY_MESSAGE = 'Another backup or restore operation is already in progress';

class BackupOperationStore {
	operation = $state<OperationKind>('backup');
	status = $state<OperationStatus>('idle');
	progress = $state<BackupProgress | null>(null);
	result = $state<BackupResult | null>(null);
	error = $state<string | null>(null);
	capabilities = $state<Record<string, Capabilities> | null>(null);

	get running(): boolean {
		return this.status === 'running';
	}

	reset(): void {
		this.status = 'idle';
		this.progress = null;
		this.result = null;
		this.error = null;
	}
}

export const backupOperationStore = new BackupOperationStore();

export interface RunDeps {
	invoke: <T>(name: string, args?: Record<string, unknown>) => Promise<T>;
	listen: <T>(name: string, handler: (event: { payload: T }) => void) => Promise<() => void>;
}

export type RunOutcome = { kind: 'done' } | { kind: 'busy' } | { kind: 'failed'; error: unknown };

/**
 * Runs one backup or restore through `command` with `config`. The outcome
 * lands in the store; a failure is also handed back so a dialog can react
 * to its code. The progress subscription is always released.
 */
export async function runOperation(
	deps: RunDeps,
	kind: OperationKind,
	command: 'backups_start' | 'restores_start',
	config: Record<string, unknown>,
	store: BackupOperationStore = backupOperationStore
): Promise<RunOutcome> {
	if (store.running) return { kind: 'busy' };
	store.reset();
	store.operation = kind;
	store.status = 'running';
	let unlisten: (() => void) | null = null;
	try {
		unlisten = await deps.listen<BackupProgress>('backup://progress', (event) => {
			if (store.status === 'running') store.progress = event.payload;
		});
		const result = await deps.invoke<BackupResult>(command, { config });
		store.result = result;
		if (result.success) store.status = 'success';
		else if (result.cancelled) store.status = 'cancelled';
		else {
			store.status = 'error';
			store.error = result.errorMessage || (kind === 'backup' ? 'Backup failed' : 'Restore failed');
		}
		return { kind: 'done' };
	} catch (reason) {
		const message = normalizeError(reason).message;
		if (/cancelled/i.test(message)) store.status = 'cancelled';
		else {
			store.status = 'error';
			store.error = message || (kind === 'backup' ? 'Unknown backup error' : 'Unknown restore error');
		}
		return { kind: 'failed', error: reason };
	} finally {
		unlisten?.();
	}
}

export async function loadCapabilities(deps: RunDeps, store: BackupOperationStore = backupOperationStore): Promise<void> {
	if (store.capabilities) return;
	try {
		const list = await deps.invoke<{ databaseType: string; capabilities: Capabilities }[]>('backup_capabilities_list');
		store.capabilities = Object.fromEntries(list.map((e) => [e.databaseType, e.capabilities]));
	} catch {
		store.capabilities = {};
	}
}
