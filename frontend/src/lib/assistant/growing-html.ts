/**
 * A paragraph still streaming in, drawn so that the page lays out only what
 * was added. Replacing any node of a paragraph makes the web view lay the whole
 * paragraph out again (a long one costs tens of milliseconds a frame), while
 * nodes added at its end are laid out from its last line on.
 */

/**
 * The markup to add at the end of what `drawn` drew so that it draws `next`;
 * null when `next` does not continue it and must be drawn anew.
 *
 * Both are whole serialised fragments (every tag closed, every `&` and `<` of
 * the text escaped), so the end of `drawn` is never inside a tag or a character
 * reference and the rest parses alone into the nodes that follow.
 */
export function addedMarkup(drawn: string, next: string): string | null {
	return next.startsWith(drawn) ? next.slice(drawn.length) : null;
}

const drawnMarkup = new WeakMap<Element, string>();

/** Draws sanitised markup into the element, by adding to its end where the markup only grew. */
export function drawGrowing(element: Element, html: string): void {
	const drawn = drawnMarkup.get(element);
	const added = drawn === undefined ? null : addedMarkup(drawn, html);
	if (added === null) element.innerHTML = html;
	else if (added) element.insertAdjacentHTML('beforeend', added);
	drawnMarkup.set(element, html);
}
