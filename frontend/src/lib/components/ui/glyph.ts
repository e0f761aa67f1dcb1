/**
 * An icon drawn once and kept as markup. The icon components build every SVG
 * element through props and effects, which a long list can least afford (the
 * connection tree draws several per row); markup is cloned by the parser.
 * Made at module load, outside any component, so that no render is under way.
 */
import { mount, unmount, type Component } from 'svelte';

export function glyph(icon: Component<Record<string, unknown>>, props: Record<string, unknown> = {}): string {
	if (typeof document === 'undefined') return '';
	const host = document.createElement('span');
	const instance = mount(icon, { target: host, props: { 'aria-hidden': 'true', ...props } });
	const markup = host.innerHTML;
	void unmount(instance);
	return markup;
}
