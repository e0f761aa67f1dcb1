/**
 * The editor's font size: a stored size (null = the style's own 14 px),
 * stepped by one pixel within 10..28, and the Ctrl+wheel rule that turns
 * many small wheel deltas into whole steps.
 */
export const EDITOR_FONT_DEFAULT = 14;
export const EDITOR_FONT_MIN = 10;
export const EDITOR_FONT_MAX = 28;

/** The size after one step up (+1) or down (-1) from the stored size. */
export function steppedFontSize(current: number | null, direction: 1 | -1): number {
	const base = current ?? EDITOR_FONT_DEFAULT;
	return Math.min(EDITOR_FONT_MAX, Math.max(EDITOR_FONT_MIN, Math.round(base) + direction));
}

/** Wheel distance that makes one step; a touchpad sends many small deltas, a wheel few large ones. */
export const WHEEL_STEP = 8;

/**
 * Sums vertical wheel deltas; each time the sum reaches ±WHEEL_STEP it answers
 * one step (wheel up = larger) and starts again. A change of direction drops
 * what was collected the other way, so the size never moves against the wheel.
 */
export class WheelZoom {
	#sum = 0;

	add(deltaY: number): 1 | -1 | 0 {
		if (!Number.isFinite(deltaY) || deltaY === 0) return 0;
		if (Math.sign(deltaY) !== Math.sign(this.#sum)) this.#sum = 0;
		this.#sum += deltaY;
		if (this.#sum <= -WHEEL_STEP) {
			this.#sum = 0;
			return 1;
		}
		if (this.#sum >= WHEEL_STEP) {
			this.#sum = 0;
			return -1;
		}
		return 0;
	}
}
