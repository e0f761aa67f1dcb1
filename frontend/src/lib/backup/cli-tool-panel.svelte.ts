/**
 * The command-line tool panel of the backup and restore dialogs: whether the
 * engine's tool is present and suits the server, where it is looked up, and a
 * verified download with its progress. Engines without tools are ready at once.
 */
import { invokeQuiet } from '$lib/client/invoke';
import { listen } from '$lib/client/events';
import { errorMessage } from '$lib/client/errors';
import { toastStore } from '$lib/stores/toasts.svelte';

export type PathMode = 'auto_detect' | 'custom_path' | 'app_managed';

export interface InstalledToolStatus {
	databaseType: string;
	toolName: string;
	path?: string;
	version?: string;
	status: 'found' | 'not_found' | 'version_mismatch' | 'downloading';
	requiredTools: string[];
}

export interface ToolVersionCheck {
	compatible: boolean;
	clientVersion?: string;
	serverVersion?: string;
	message?: string;
}

export interface ToolDownloadStatus {
	downloadable: boolean;
	databaseType: string;
	toolName: string;
	version: string;
	downloadSizeMb?: number | null;
	installInstructions?: string;
	serverMajor?: number;
}

export interface ToolDownloadProgress {
	phase: 'downloading' | 'extracting' | 'installing' | 'done';
	percent: number | null;
	bytesDownloaded?: number;
	bytesTotal?: number;
	message: string;
}

type Unlisten = () => void;

export interface CliToolPanelDeps {
	invoke: <T>(name: string, args?: Record<string, unknown>) => Promise<T>;
	listen: (event: string, handler: (event: { payload: ToolDownloadProgress }) => void) => Promise<Unlisten>;
	notice: (kind: 'success' | 'error' | 'info', title: string) => void;
}

const defaultDeps: CliToolPanelDeps = {
	invoke: (name, args) => invokeQuiet(name, args),
	listen: (event, handler) => listen<ToolDownloadProgress>(event, handler),
	notice: (kind, title) => {
		if (kind === 'success') toastStore.success(title);
		else if (kind === 'error') toastStore.error(title);
		else toastStore.info(title);
	}
};

export const PATH_MODES: { id: PathMode; label: string }[] = [
	{ id: 'auto_detect', label: 'Auto-detect (system PATH)' },
	{ id: 'custom_path', label: 'Custom path' },
	{ id: 'app_managed', label: 'App-managed (downloaded by Korvanest)' }
];

/** The server's version text and its major version, read from the server's own version number where it has one. */
export interface ServerVersionInfo {
	version: string;
	major: number | null;
}

export function badgeText(status: InstalledToolStatus | null, check: ToolVersionCheck | null): string {
	if (!status || status.status !== 'found') return 'Not Found';
	return check && !check.compatible ? 'Update needed' : 'Found';
}

export function downloadLabel(offer: ToolDownloadStatus | null): string {
	if (offer && offer.serverMajor !== undefined && typeof offer.downloadSizeMb === 'number') {
		return `Download ${offer.toolName} ${offer.serverMajor} (${offer.downloadSizeMb} MB)`;
	}
	return 'Download';
}

export class CliToolPanelStore {
	checking = $state(false);
	status = $state<InstalledToolStatus | null>(null);
	/** True once a check has answered; a null status then means no tools are needed. */
	checked = $state(false);
	versionCheck = $state<ToolVersionCheck | null>(null);
	offer = $state<ToolDownloadStatus | null>(null);
	serverMajor = $state<number | undefined>(undefined);
	downloading = $state(false);
	progress = $state<ToolDownloadProgress | null>(null);
	downloadError = $state<string | null>(null);
	pathMode = $state<PathMode>('auto_detect');
	customPath = $state('');

	readonly needsTools = $derived(!this.checked || this.status !== null);
	readonly found = $derived(this.status?.status === 'found');
	readonly updateNeeded = $derived(this.found && this.versionCheck?.compatible === false);
	readonly ready = $derived(this.checked && (this.status === null || this.found));
	readonly toolName = $derived(this.status?.toolName ?? this.offer?.toolName ?? 'CLI tools');

	private generation = 0;

	constructor(
		readonly databaseType: string,
		readonly connectionId: string | undefined,
		private readonly deps: CliToolPanelDeps = defaultDeps
	) {}

	private async downloadStatus(serverMajor?: number): Promise<ToolDownloadStatus | null> {
		try {
			return await this.deps.invoke<ToolDownloadStatus>('cli_tools_download_status', {
				databaseType: this.databaseType,
				serverMajor
			});
		} catch {
			return null;
		}
	}

	/** Looks the tool up, reads the server's version and judges it. Throws when the lookup fails. */
	async check(): Promise<InstalledToolStatus | null> {
		const mine = ++this.generation;
		this.checking = true;
		try {
			const [status, offer] = await Promise.all([
				this.deps.invoke<InstalledToolStatus | null>('cli_tools_check_installed', {
					databaseType: this.databaseType
				}),
				this.downloadStatus()
			]);
			if (mine !== this.generation) return status;
			this.status = status;
			this.offer = offer;
			this.versionCheck = null;
			if (status?.status === 'found') await this.checkVersion(mine);
			this.checked = true;
			return status;
		} finally {
			if (mine === this.generation) this.checking = false;
		}
	}

	private async checkVersion(mine: number): Promise<void> {
		let info: ServerVersionInfo | null = null;
		if (this.connectionId) {
			try {
				info = await this.deps.invoke<ServerVersionInfo | null>('connections_server_version_info', {
					connectionId: this.connectionId
				});
			} catch {
				info = null;
			}
		}
		const serverVersion = info?.version ?? undefined;
		const serverMajor = typeof info?.major === 'number' ? info.major : undefined;
		let verdict: ToolVersionCheck | null = null;
		try {
			verdict = await this.deps.invoke<ToolVersionCheck>('cli_tools_check_version', {
				databaseType: this.databaseType,
				serverVersion,
				serverMajor
			});
		} catch {
			verdict = null;
		}
		if (mine !== this.generation) return;
		this.serverMajor = serverMajor;
		this.versionCheck = verdict;
		if (verdict && !verdict.compatible) {
			const matched = await this.downloadStatus(serverMajor);
			if (mine === this.generation && matched) this.offer = matched;
		}
	}

	async recheck(): Promise<void> {
		try {
			const status = await this.check();
			if (status?.status === 'found') this.deps.notice('success', `${this.toolName} found`);
			else this.deps.notice('error', 'CLI tool not found');
		} catch {
			this.deps.notice('error', 'Failed to check CLI tools');
		}
	}

	async applyLocation(): Promise<void> {
		const custom = this.pathMode === 'custom_path' ? this.customPath.trim() : '';
		try {
			await this.deps.invoke('cli_configs_update', {
				config: {
					databaseType: this.databaseType,
					pathMode: this.pathMode,
					customPath: this.pathMode === 'custom_path' && custom !== '' ? custom : undefined
				}
			});
			const status = await this.check();
			if (status?.status === 'found') this.deps.notice('success', 'CLI tool configuration updated');
			else this.deps.notice('error', 'Tool not found with the specified configuration');
		} catch {
			this.deps.notice('error', 'Failed to apply configuration');
		}
	}

	async download(): Promise<void> {
		if (this.downloading) return;
		this.downloading = true;
		this.downloadError = null;
		this.progress = { phase: 'downloading', percent: 0, message: 'Starting download...' };
		let unlisten: Unlisten | null = null;
		try {
			unlisten = await this.deps.listen('backup://download-progress', (event) => {
				this.progress = event.payload;
			});
			await this.deps.invoke('cli_tools_download', {
				databaseType: this.databaseType,
				major: this.updateNeeded ? this.serverMajor : undefined
			});
			const status = await this.check();
			if (status?.status === 'found') this.deps.notice('success', 'CLI tools installed successfully');
			else this.deps.notice('error', 'Download completed but tools were not detected');
		} catch (reason) {
			this.downloadError = errorMessage(reason, 'Download failed');
			this.deps.notice('error', this.downloadError);
		} finally {
			unlisten?.();
			this.downloading = false;
		}
	}
}
