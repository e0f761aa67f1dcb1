/**
 * Icons drawn many times at once (the rows of a long object list, the boxes and
 * columns of a large diagram) as the icon set's own markup, fixed: making one
 * copies a template and sets three attributes, where the icon set's component
 * works its attributes and parts out anew for each. icons.test.ts keeps the
 * markup equal to the icon set's.
 */
export interface FixedIconProps {
	size?: number;
	class?: string;
	/** A name for assistive technology; without one the icon is hidden from it. */
	label?: string;
	testid?: string;
}

export { default as ForeignKeyIcon } from './ForeignKeyIcon.svelte';
export { default as KeyIcon } from './KeyIcon.svelte';
export { default as NoteIcon } from './NoteIcon.svelte';
export { default as PinIcon } from './PinIcon.svelte';
export { default as RoutineIcon } from './RoutineIcon.svelte';
export { default as TableIcon } from './TableIcon.svelte';
export { default as ViewIcon } from './ViewIcon.svelte';
