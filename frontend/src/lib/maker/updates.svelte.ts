/**
 * The update notice and dialog: checks through the shell's updater, installs
 * the pending update and restarts. The shell calls are injectable for tests.
 */
import { invoke, invokeResult } from '$lib/client/invoke';
import { toastStore } from '$lib/stores/toasts.svelte';
import { uiSettingsStore } from '$lib/stores/ui-settings.svelte';
import { DOWNLOAD_URL, openExternalUrl } from './external-url';

export interface PendingUpdate {
	rid: number;
	version: string;
	currentVersion?: string;
	date?: string;
	body?: string;
}

export interface InstallLocation {
	exePath: string;
	isTranslocated: boolean;
	linuxNeedsManualUpdate: boolean;
}

export class UpdateStore {
	current = $state('0.0.0');
	latest = $state<string | null>(null);
	updateAvailable = $state(false);
	sessionDismissed = $state<string | null>(null);
	installing = $state(false);

	get versionString(): string {
		return `v${this.current}`;
	}
	get updateBadge(): string | null {
		return this.updateAvailable && this.latest ? `Update available: v${this.latest}` : null;
	}
	get updateVisible(): boolean {
		return this.updateAvailable && !!this.latest && this.sessionDismissed !== this.latest;
	}
	dismissForSession(): void {
		if (this.latest) this.sessionDismissed = this.latest;
	}
}

export class UpdateDialogState {
	isOpen = $state(false);
	shownThisLaunch = $state(false);
	open(): void {
		this.isOpen = true;
		this.shownThisLaunch = true;
	}
	close(): void {
		this.isOpen = false;
	}
}

export interface UpdaterDeps {
	check: () => Promise<PendingUpdate | null>;
	downloadAndInstall: (update: PendingUpdate) => Promise<void>;
	restart: () => Promise<void>;
	installLocation: () => Promise<{ data: InstallLocation | null; error: unknown }>;
	notifyError: (title: string, description?: string) => void;
	notifyInfo: (title: string, description?: string) => void;
	openUrl: (url: string) => Promise<void>;
	dismissedVersion: () => string | null;
}

const shellDeps: UpdaterDeps = {
	check: () => invoke<PendingUpdate | null>('plugin:updater|check', {}),
	downloadAndInstall: (update) => invoke<void>('plugin:updater|download_and_install', { rid: update.rid }),
	restart: () => invoke<void>('plugin:process|restart', {}),
	installLocation: () => invokeResult<InstallLocation>('app_get_install_location'),
	notifyError: (title, description) => toastStore.error(title, description),
	notifyInfo: (title, description) => toastStore.info(title, description),
	openUrl: (url) => openExternalUrl(url),
	dismissedVersion: () => uiSettingsStore.dismissedUpdateVersion
};

/** The failure's text for the "Update failed" notice. */
export function describeUpdateFailure(reason: unknown): string {
	let text: string;
	if (reason instanceof Error) text = reason.message;
	else if (typeof reason === 'string') text = reason;
	else {
		try {
			text = JSON.stringify(reason) ?? String(reason);
		} catch {
			text = String(reason);
		}
	}
	text = text.replace(/\s+/g, ' ').trim();
	if (!text) return 'Unknown error';
	return text.length > 500 ? `${text.slice(0, 500)}…` : text;
}

export class Updater {
	readonly store = new UpdateStore();
	readonly dialog = new UpdateDialogState();
	pending: PendingUpdate | null = null;
	#deps: UpdaterDeps;

	constructor(deps: Partial<UpdaterDeps> = {}) {
		this.#deps = { ...shellDeps, ...deps };
	}

	/** Asks for an update; true when one is pending. */
	async checkForUpdates(launch = false): Promise<boolean> {
		let offered: PendingUpdate | null;
		try {
			offered = await this.#deps.check();
		} catch (error) {
			console.warn('[updater] check failed, staying on current version:', error);
			return false;
		}
		const s = this.store;
		if (!offered) {
			this.pending = null;
			s.latest = null;
			s.updateAvailable = false;
			s.sessionDismissed = null;
			this.dialog.close();
			return false;
		}
		this.pending = offered;
		s.latest = offered.version;
		s.updateAvailable = true;
		if (
			launch &&
			!this.dialog.shownThisLaunch &&
			s.updateVisible &&
			s.current !== '0.0.0' &&
			this.#deps.dismissedVersion() !== s.latest
		) {
			this.dialog.open();
		}
		return true;
	}

	async installUpdate(): Promise<void> {
		const update = this.pending;
		if (!update || this.store.installing) return;
		this.store.installing = true;
		try {
			const { data, error } = await this.#deps.installLocation();
			if (error || !data) {
				console.warn('[updater] install-location preflight failed, proceeding:', error);
			} else if (data.isTranslocated) {
				this.#deps.notifyError(
					'Update needs Korvanest in Applications',
					`Korvanest is running from a temporary quarantine location (${data.exePath}). Move it to your Applications folder and reopen to enable updates.`
				);
				return;
			} else if (data.linuxNeedsManualUpdate) {
				this.#deps.notifyInfo(
					'A new version is available',
					'Korvanest was installed from a system package (.deb/.rpm) and updates through your package manager. Opening the download page…'
				);
				await this.#deps.openUrl(DOWNLOAD_URL);
				return;
			}
			await this.#deps.downloadAndInstall(update);
			await this.#deps.restart();
		} catch (error) {
			console.error('[updater] install failed:', error);
			this.#deps.notifyError('Update failed', describeUpdateFailure(error));
		} finally {
			this.store.installing = false;
		}
	}
}

export const updater = new Updater();
export const updateStore = updater.store;
export const updateDialogState = updater.dialog;
export const checkForUpdates = (launch = false) => updater.checkForUpdates(launch);
export const installUpdate = () => updater.installUpdate();
