/** Pieces both backup dialogs share: the database list, the start folder and the run's configuration. */
import { normalizeError } from '$lib/client/errors';
import type { SavedConnection } from '$lib/connections/types';
import type { RunDeps } from './backup-operation.svelte';
import { engineFor, type Options } from './engines';

export function parentFolder(path: string): string {
	const cut = Math.max(path.lastIndexOf('/'), path.lastIndexOf('\\'));
	return cut > 0 ? path.slice(0, cut) : '';
}

export interface BackupSupport {
	supported: boolean;
	reason: string | null;
	/** The tools would log in without the password their login needs. */
	passwordNeeded?: boolean;
}

export interface SupportCheck {
	/** Null when the core could not be asked; the run then reports what stops it. */
	support: BackupSupport | null;
	/** A password is needed and the user declined to give one. */
	passwordMissing: boolean;
}

export const PASSWORD_MISSING_MESSAGE = 'The password of this connection is needed to run the tools.';
/** Shown where the databases would be listed after the password prompt was cancelled: nothing logged in. */
export const PASSWORD_NOT_GIVEN_NOTE = 'Not connected: no password was given, so the databases are not listed. It is asked for again when you start.';

/**
 * Asks the core whether the connection can be backed up; when its tools would
 * log in without a needed password (none saved, none typed yet), asks the
 * user for it once and hands it to the core, which holds it for this session
 * only and never stores it.
 */
export async function checkSupport(
	deps: RunDeps,
	connection: SavedConnection,
	askPassword: (connection: SavedConnection) => Promise<string | null>
): Promise<SupportCheck> {
	let support: BackupSupport;
	try {
		support = await deps.invoke<BackupSupport>('backup_support', { connectionId: connection.id });
	} catch {
		return { support: null, passwordMissing: false };
	}
	if (!support.passwordNeeded) return { support, passwordMissing: false };
	const password = await askPassword(connection);
	if (password === null) return { support, passwordMissing: true };
	await deps.invoke('connections_set_runtime_password', { id: connection.id, password });
	return { support: { ...support, passwordNeeded: false }, passwordMissing: false };
}

export interface DatabaseChoice {
	databases: string[];
	selected: string | null;
	warning: string | null;
}

/**
 * The databases to offer: the engine's list with the configured database
 * preselected when listed (else the first); without a list, the configured
 * database and a warning saying so.
 */
export async function loadDatabases(deps: RunDeps, connection: SavedConnection, lists: boolean, preferred?: string | null): Promise<DatabaseChoice> {
	const configured = connection.config?.database || null;
	if (!lists) return { databases: [], selected: null, warning: null };
	try {
		const names = await deps.invoke<string[]>('cli_databases_list', { connectionId: connection.id });
		const pick = [preferred, configured].find((d) => d && names.includes(d)) ?? names[0] ?? null;
		return { databases: names, selected: pick, warning: null };
	} catch {
		if (configured) {
			return { databases: [configured], selected: configured, warning: `Could not load database list. Using ${configured} from connection config.` };
		}
		const warning =
			connection.type === 'mongodb'
				? 'Could not load database list. Backup will include all databases.'
				: 'Could not load database list. Connect to the server first to select a database.';
		return { databases: [], selected: null, warning };
	}
}

/** The remembered folder, else the downloads folder, else the home folder. */
export async function startFolder(deps: RunDeps, remembered: string | null): Promise<string> {
	if (remembered) return remembered;
	for (const directory of ['download', 'home']) {
		try {
			const dir = await deps.invoke<string>('plugin:path|resolve_directory', { directory });
			if (dir) return dir;
		} catch {
			// the next one
		}
	}
	return '';
}

export interface BackupChoices {
	outputPath: string;
	scope: string;
	compression: string;
	database: string | null;
	options: Options;
	/** The server's major version the tool panel read; sent so the run need not ask the server again. */
	serverMajor?: number;
}

/** The `config` of `backups_start`: only the engine's own option record, without its empty optional fields. */
export function backupConfig(connectionId: string, type: string, choices: BackupChoices): Record<string, unknown> {
	const engine = engineFor(type);
	const engineOptions: Options = { ...choices.options };
	if (type === 'cockroachdb' && !engineOptions.collection) delete engineOptions.collection;
	if (type === 'mssql' && !engineOptions.encryptionCertificate) delete engineOptions.encryptionCertificate;
	const config: Record<string, unknown> = {
		connectionId,
		outputPath: choices.outputPath,
		scope: choices.scope,
		compression: choices.compression
	};
	if (choices.database) config.database = choices.database;
	if (engine) config[engine.configKey] = engineOptions;
	if (isMajor(choices.serverMajor)) config.serverMajor = choices.serverMajor;
	return config;
}

export interface RestoreChoices {
	inputPath: string;
	database: string | null;
	options: Options;
	serverMajor?: number;
}

/** The `config` of `restores_start`. */
export function restoreConfig(connectionId: string, type: string, choices: RestoreChoices): Record<string, unknown> {
	const engine = engineFor(type);
	const config: Record<string, unknown> = { connectionId, inputPath: choices.inputPath };
	if (choices.database) config.database = choices.database;
	if (engine) config[engine.configKey] = { ...choices.options };
	if (isMajor(choices.serverMajor)) config.serverMajor = choices.serverMajor;
	return config;
}

/** What the back end reads as `serverMajor`: an unsigned 32-bit whole number. */
function isMajor(value: number | undefined): value is number {
	return typeof value === 'number' && Number.isInteger(value) && value >= 0 && value <= 0xffffffff;
}

export interface OutputCheck {
	exists: boolean;
	needsConfirmation: boolean;
}

/** What the Backup dialog does with its output path before it starts: go on, ask first, or show why not. */
export type OutputDecision = { kind: 'start' } | { kind: 'confirm'; name: string; folder: string } | { kind: 'refused'; message: string };

/**
 * Asks the core whether something stands at the output path that only the
 * user may let a backup replace (the core alone knows which files are its
 * own earlier backups of that format).
 */
export async function decideOutput(deps: RunDeps, config: Record<string, unknown>): Promise<OutputDecision> {
	let check: OutputCheck;
	try {
		check = await deps.invoke<OutputCheck>('backups_output_check', { config });
	} catch (reason) {
		return { kind: 'refused', message: normalizeError(reason).message };
	}
	if (!check.needsConfirmation) return { kind: 'start' };
	const path = String(config.outputPath ?? '');
	const cut = path.lastIndexOf('/');
	return { kind: 'confirm', name: cut >= 0 ? path.slice(cut + 1) : path, folder: cut > 0 ? path.slice(0, cut) : '/' };
}
