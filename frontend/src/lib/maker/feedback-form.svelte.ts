/** The feedback dialog's form; it keeps its contents between openings until sent. */
import { invokeCommand } from '$lib/client/invoke';
import { osInfo } from '$lib/client/shell';
import { toastStore } from '$lib/stores/toasts.svelte';
import { workspaceStore } from '$lib/stores/workspace.svelte';
import { buildPayload, canSend, collectDiagnostics, type FeedbackDiagnostics, type FeedbackKind } from './feedback';
import { updateStore } from './updates.svelte';

export class FeedbackForm {
	open = $state(false);
	kind = $state<FeedbackKind>('bug');
	message = $state('');
	email = $state('');
	includeDiagnostics = $state(true);
	showPreview = $state(false);
	sending = $state(false);
	diagnostics = $state<FeedbackDiagnostics | null>(null);

	openDialog(): void {
		let os: ReturnType<typeof osInfo> | null = null;
		try {
			os = osInfo();
		} catch {
			os = null;
		}
		const active = workspaceStore.workspaceMounted ? workspaceStore.activeConnection : null;
		this.diagnostics = collectDiagnostics(updateStore.current, os, active?.type);
		this.open = true;
	}

	closeDialog(): void {
		this.open = false;
		this.showPreview = false;
	}

	async send(submit = (payload: unknown) => invokeCommand<null>('feedback_submit', { payload })): Promise<void> {
		if (!canSend(this)) return;
		this.sending = true;
		try {
			await submit(buildPayload(this));
			toastStore.success('Thanks for your feedback!', 'We received your message.');
			this.closeDialog();
			this.message = '';
			this.email = '';
		} catch {
			// The command client has shown the error; the form keeps its contents.
		} finally {
			this.sending = false;
		}
	}
}

export const feedbackForm = new FeedbackForm();
