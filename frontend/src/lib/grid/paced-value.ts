/**
 * A value shown as text while it changes many times a second (the row count
 * of a page streaming in): the text follows it at most once every `everyMs`,
 * and at once when it stops changing. A text changed in a frame has the
 * window lay out and paint again, which costs a streamed frame more than the
 * rows it brings; a frame in which nothing on screen changed costs next to
 * nothing.
 */
export interface PacedClock {
	now(): number;
	later(run: () => void, ms: number): unknown;
	cancel(handle: unknown): void;
}

const realClock: PacedClock = {
	now: () => performance.now(),
	later: (run, ms) => setTimeout(run, ms),
	cancel: (handle) => clearTimeout(handle as ReturnType<typeof setTimeout>)
};

export interface PacedValue<T> {
	/** The value now; `changing` while more changes are on their way. */
	set(value: T, changing: boolean): void;
	/** Drops a pending show. */
	dispose(): void;
}

export function pacedValue<T>(show: (value: T) => void, everyMs = 250, clock: PacedClock = realClock): PacedValue<T> {
	let shownAt = -Infinity;
	let timer: unknown = null;
	let latest: T;
	const showLatest = () => {
		timer = null;
		shownAt = clock.now();
		show(latest);
	};
	return {
		set(value, changing) {
			latest = value;
			if (!changing) {
				if (timer !== null) clock.cancel(timer);
				showLatest();
				return;
			}
			if (timer !== null) return;
			const wait = shownAt + everyMs - clock.now();
			if (wait <= 0) showLatest();
			else timer = clock.later(showLatest, wait);
		},
		dispose() {
			if (timer !== null) clock.cancel(timer);
			timer = null;
		}
	};
}
