/**
 * Whether a dialog or panel whose code is fetched at its first opening is open.
 * The layout and the title bar read these alone, so the first screen neither
 * loads nor keeps the stores behind them (their state, their methods, the
 * modules they import) until one opens. Each store reads and writes its flag.
 */
export class OpenFlag {
	value = $state(false);
}

export const importDialogOpen = new OpenFlag();
export const tableExportOpen = new OpenFlag();
export const assistantOpen = new OpenFlag();
