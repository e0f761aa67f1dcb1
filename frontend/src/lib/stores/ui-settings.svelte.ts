/** Settings of this machine's front end, kept in local storage as one object. */
import { readJson, StorageKeys, writeJson } from '$lib/client/storage';

export interface UiSettings {
	useTransactions: boolean;
	confirmBeforeSaving: boolean;
	showHotbarLabels: boolean;
	aiAssistantEnabled: boolean;
	editorFontSize: number | null;
	dismissedUpdateVersion: string | null;
	aiDisclaimerAcknowledged: boolean;
}

export const DEFAULT_UI_SETTINGS: Readonly<UiSettings> = {
	useTransactions: true,
	confirmBeforeSaving: false,
	showHotbarLabels: true,
	aiAssistantEnabled: true,
	editorFontSize: null,
	dismissedUpdateVersion: null,
	aiDisclaimerAcknowledged: false
};

export function clampFontSize(size: number): number {
	return Math.min(28, Math.max(10, Math.round(size)));
}

/** Each field only when it has the right type; anything else gives its default. */
export function parseUiSettings(raw: unknown): UiSettings {
	const out: UiSettings = { ...DEFAULT_UI_SETTINGS };
	if (typeof raw !== 'object' || raw === null || Array.isArray(raw)) return out;
	const r = raw as Record<string, unknown>;
	for (const key of [
		'useTransactions',
		'confirmBeforeSaving',
		'showHotbarLabels',
		'aiAssistantEnabled',
		'aiDisclaimerAcknowledged'
	] as const) {
		if (typeof r[key] === 'boolean') out[key] = r[key];
	}
	if (typeof r.editorFontSize === 'number' && Number.isFinite(r.editorFontSize))
		out.editorFontSize = clampFontSize(r.editorFontSize);
	if (typeof r.dismissedUpdateVersion === 'string') out.dismissedUpdateVersion = r.dismissedUpdateVersion;
	return out;
}

export class UiSettingsStore {
	settings = $state<UiSettings>(parseUiSettings(readJson(StorageKeys.settings)));

	get useTransactions() {
		return this.settings.useTransactions;
	}
	get confirmBeforeSaving() {
		return this.settings.confirmBeforeSaving;
	}
	get showHotbarLabels() {
		return this.settings.showHotbarLabels;
	}
	get aiAssistantEnabled() {
		return this.settings.aiAssistantEnabled;
	}
	get editorFontSize() {
		return this.settings.editorFontSize;
	}
	get dismissedUpdateVersion() {
		return this.settings.dismissedUpdateVersion;
	}
	get aiDisclaimerAcknowledged() {
		return this.settings.aiDisclaimerAcknowledged;
	}

	set<K extends keyof UiSettings>(key: K, value: UiSettings[K]): void {
		const next = { ...this.settings, [key]: value };
		if (key === 'editorFontSize' && typeof value === 'number') next.editorFontSize = clampFontSize(value);
		this.settings = next;
		writeJson(StorageKeys.settings, next);
	}

	setUseTransactions(on: boolean) {
		this.set('useTransactions', on);
	}
	setConfirmBeforeSaving(on: boolean) {
		this.set('confirmBeforeSaving', on);
	}
	setShowHotbarLabels(on: boolean) {
		this.set('showHotbarLabels', on);
	}
	toggleShowHotbarLabels() {
		this.set('showHotbarLabels', !this.settings.showHotbarLabels);
	}
	setAiAssistantEnabled(on: boolean) {
		this.set('aiAssistantEnabled', on);
	}
	setEditorFontSize(size: number | null) {
		this.set('editorFontSize', size);
	}
	resetEditorFontSize() {
		this.set('editorFontSize', null);
	}
	setDismissedUpdateVersion(version: string | null) {
		this.set('dismissedUpdateVersion', version);
	}
	setAiDisclaimerAcknowledged(on: boolean) {
		this.set('aiDisclaimerAcknowledged', on);
	}
	reset() {
		this.settings = { ...DEFAULT_UI_SETTINGS };
		writeJson(StorageKeys.settings, this.settings);
	}
}

export const uiSettingsStore = new UiSettingsStore();
