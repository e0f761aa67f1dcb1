/**
 * The plan diagram saved as a PNG picture: drawn from the page at twice the
 * screen's pixels on the page's background, written to the path the user
 * picks in the save dialog.
 */
import { toPng } from 'html-to-image';
import { saveFileDialog, writeFileBytes } from '$lib/client/shell';
import { toastStore } from '$lib/stores/toasts.svelte';

export const PLAN_PNG_NAME = 'query-plan.png';

export interface PlanPngDeps {
	render: (element: HTMLElement) => Promise<string>;
	saveFile: (options: { title?: string; defaultPath?: string; filters?: { name: string; extensions: string[] }[] }) => Promise<string | null>;
	writeFile: (path: string, data: Uint8Array) => Promise<void>;
	failed: (message: string) => void;
}

/** The page's background colour, as the picture's backdrop. */
export function pageBackground(): string {
	if (typeof document === 'undefined') return '#0f1114';
	const value = getComputedStyle(document.documentElement).getPropertyValue('--background').trim();
	return value || '#0f1114';
}

export const planPngDeps: PlanPngDeps = {
	render: (element) => toPng(element, { pixelRatio: 2, backgroundColor: pageBackground() }),
	saveFile: saveFileDialog,
	writeFile: (path, data) => writeFileBytes(path, data, { atomic: true }),
	failed: (message) => toastStore.error(`Export failed: ${message}`)
};

/** The bytes of a base64 data URL; throws when it is not one. */
export function dataUrlBytes(url: string): Uint8Array {
	const match = /^data:[^,]*;base64,(.*)$/s.exec(url);
	if (!match) throw new Error('the picture could not be drawn');
	const text = atob(match[1] ?? '');
	const out = new Uint8Array(text.length);
	for (let i = 0; i < text.length; i++) out[i] = text.charCodeAt(i);
	return out;
}

/** Draws and saves the diagram; 'cancelled' when no path was picked. Failures are shown, not thrown. */
export async function exportPlanPng(element: HTMLElement, deps: PlanPngDeps = planPngDeps): Promise<'saved' | 'cancelled' | 'failed'> {
	const path = await deps.saveFile({
		title: 'Export plan diagram as PNG',
		defaultPath: PLAN_PNG_NAME,
		filters: [{ name: 'PNG', extensions: ['png'] }]
	});
	if (!path) return 'cancelled';
	try {
		const bytes = dataUrlBytes(await deps.render(element));
		await deps.writeFile(path, bytes);
		return 'saved';
	} catch (reason) {
		const message = reason instanceof Error ? reason.message : typeof reason === 'object' && reason && 'message' in reason ? String((reason as { message: unknown }).message) : String(reason);
		deps.failed(message);
		return 'failed';
	}
}
