/**
 * The packed page draws the home screen as rendered at build time before the
 * modules run (app.html). Once the page's own screen is in the document the frame
 * goes, in the same task, so that no frame without either is ever drawn; the
 * clicks it took meanwhile are given to the same elements of the real screen.
 */

/** The part of an element the replay needs: its element children, by index. */
export interface ElementTree {
	readonly children: ArrayLike<ElementTree>;
}

/** The element reached from root by child indices, or null when the screens differ. */
export function elementAt<T extends ElementTree>(root: T, path: readonly number[]): T | null {
	let node: ElementTree = root;
	for (const index of path) {
		const next: ElementTree | undefined = node.children[index];
		if (!next) return null;
		node = next;
	}
	return node as T;
}

interface FrameState {
	clicks: number[][];
}

/**
 * Removes the frame (when there is one) and replays its clicks on the layout's
 * root element, the one marked data-korvanest-screen.
 */
export function releaseHomeFrame(): void {
	if (typeof document === 'undefined') return;
	const page = window as { __KORVANEST_HOME_FRAME__?: FrameState };
	const state = page.__KORVANEST_HOME_FRAME__;
	delete page.__KORVANEST_HOME_FRAME__;
	document.getElementById('korvanest-home-frame')?.remove();
	const screen = document.querySelector('[data-korvanest-screen]');
	if (!screen || !state) return;
	for (const path of state.clicks) {
		elementAt(screen, path)?.dispatchEvent(new MouseEvent('click', { bubbles: true, cancelable: true, view: window }));
	}
}
