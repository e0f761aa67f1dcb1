/**
 * Code the first screen does not draw, fetched when it is first wanted. The
 * home screen then parses and keeps only its own modules; a dialog or panel
 * pays for its code the first time it opens.
 */
import type { Component } from 'svelte';

// Svelte's component type is contravariant in its props: `any` lets one holder
// carry a component of any props to the place that renders it.
// eslint-disable-next-line @typescript-eslint/no-explicit-any
type AnyComponent = Component<any>;

export class LazyComponent<C extends AnyComponent = AnyComponent> {
	/** The component once its module has arrived; null until then. */
	component = $state<C | null>(null);
	#pending: Promise<C> | null = null;

	constructor(
		private readonly importer: () => Promise<{ default: C }>,
		/** What it is, for the loading note and a failure's message ("settings"). */
		readonly what: string
	) {}

	/** Fetches the module once; every caller shares the one request. A failed
	 *  fetch is forgotten, so the next opening tries again. */
	load(): Promise<C> {
		this.#pending ??= this.importer().then(
			(module) => (this.component = module.default),
			(error: unknown) => {
				this.#pending = null;
				throw error;
			}
		);
		return this.#pending;
	}
}

/**
 * Runs work once the page is idle (after the frame being drawn), or after
 * `timeout` ms at the latest: for fetching what the user is likely to open next
 * without slowing the first screen.
 */
export function whenIdle(work: () => void, timeout = 2000): void {
	if (typeof requestIdleCallback === 'function') requestIdleCallback(() => work(), { timeout });
	else setTimeout(work, 200);
}
