/**
 * The keyboard focus of a tab just opened: its body marks what takes it
 * (`data-tab-focus`: a query tab's editor, a table's grid), which may appear
 * a few frames after the tab itself (a grid once its rows are in). The focus
 * moves only while nothing else was chosen meanwhile: a click elsewhere, or
 * another tab, keeps what the user picked.
 */
export const TAB_FOCUS_ATTRIBUTE = 'data-tab-focus';

export function focusTabBody(
	panel: () => HTMLElement | null,
	stillWanted: () => boolean,
	frames = 120,
	nextFrame: (step: () => void) => void = (step) => requestAnimationFrame(step)
): void {
	const before = typeof document === 'undefined' ? null : document.activeElement;
	const attempt = (left: number) => {
		if (!stillWanted()) return;
		// The user moved the focus somewhere themselves: that stays.
		if (typeof document !== 'undefined' && document.activeElement !== before && document.activeElement !== document.body) return;
		const target = panel()?.querySelector<HTMLElement>(`[${TAB_FOCUS_ATTRIBUTE}]`);
		if (target && target.getClientRects().length > 0) {
			target.focus({ preventScroll: true });
			return;
		}
		if (left > 0) nextFrame(() => attempt(left - 1));
	};
	attempt(frames);
}
