/** Opens web pages in the system browser through the shell's opener. */
import { openUrl } from '$lib/client/shell';
import { toastStore } from '$lib/stores/toasts.svelte';
import { MAKER_WEB_ORIGIN, REPOSITORY_URL } from './hosts';

export const CHANGELOG_URL = `${MAKER_WEB_ORIGIN}/changelog`;
export const DOWNLOAD_URL = `${MAKER_WEB_ORIGIN}/download`;
export const ISSUES_URL = `${REPOSITORY_URL}/issues`;

export async function openExternalUrl(
	url: string,
	deps: { open?: (url: string) => Promise<void>; notify?: (title: string) => void } = {}
): Promise<void> {
	const open = deps.open ?? openUrl;
	const notify = deps.notify ?? ((title: string) => toastStore.error(title));
	try {
		await open(url);
	} catch (error) {
		console.error('[openExternalUrl] failed to open', url, error);
		notify('Could not open the link in your browser');
	}
}
