/** Which panels and dialogs of the frame are shown. */
export class LayoutStore {
	showSidebar = $state(true);
	showTableBrowser = $state(true);
	// Opened from the title bar or a cell's "See detail": shown always, it would squeeze the grid of a small window.
	showDetailPanel = $state(false);
	showTerminal = $state(false);
	showDebugPanel = $state(false);
	showSettingsDialog = $state(false);
	settingsDialogTab = $state('general');
	showFeedbackDialog = $state(false);
	showShortcutsCheatsheet = $state(false);

	toggleSidebar(): void {
		this.showSidebar = !this.showSidebar;
	}
	toggleTableBrowser(): void {
		this.showTableBrowser = !this.showTableBrowser;
	}
	toggleDetailPanel(): void {
		this.showDetailPanel = !this.showDetailPanel;
	}
	toggleTerminal(): void {
		this.showTerminal = !this.showTerminal;
	}
	toggleDebugPanel(): void {
		this.showDebugPanel = !this.showDebugPanel;
	}
	openSettingsDialog(tab?: string): void {
		if (tab) this.settingsDialogTab = tab;
		this.showSettingsDialog = true;
	}
	closeSettingsDialog(): void {
		this.showSettingsDialog = false;
	}
	setShowFeedbackDialog(open: boolean): void {
		this.showFeedbackDialog = open;
	}
	setShowShortcutsCheatsheet(open: boolean): void {
		this.showShortcutsCheatsheet = open;
	}
	reset(): void {
		this.showSidebar = true;
		this.showTableBrowser = true;
		this.showDetailPanel = false;
		this.showTerminal = false;
	}
}

export const layoutStore = new LayoutStore();
