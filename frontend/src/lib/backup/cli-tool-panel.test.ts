import { describe, expect, it, vi } from 'vitest';
import {
	badgeText,
	CliToolPanelStore,
	downloadLabel,
	type CliToolPanelDeps,
	type ToolDownloadProgress
} from './cli-tool-panel.svelte';

type Answer = (args: Record<string, unknown> | undefined, emit: (p: ToolDownloadProgress) => void) => unknown;

function fake(answers: Record<string, Answer>) {
	const calls: { name: string; args?: Record<string, unknown> }[] = [];
	const notices: string[] = [];
	let handler: ((e: { payload: ToolDownloadProgress }) => void) | null = null;
	let listening = 0;
	const deps: CliToolPanelDeps = {
		invoke: vi.fn(async (name: string, args?: Record<string, unknown>) => {
			calls.push({ name, args });
			const answer = answers[name];
			if (!answer) throw { code: 'SYS_001', message: `unexpected ${name}` };
			return answer(args, (p) => handler?.({ payload: p }));
		}) as CliToolPanelDeps['invoke'],
		listen: vi.fn(async (_name, h) => {
			handler = h;
			listening++;
			return () => {
				listening--;
				handler = null;
			};
		}),
		notice: (kind, title) => notices.push(`${kind}: ${title}`)
	};
	return { deps, calls, notices, listening: () => listening };
}

const notFound = {
	databaseType: 'postgresql',
	toolName: 'pg_dump',
	status: 'not_found',
	requiredTools: ['pg_dump', 'pg_restore', 'psql']
};
const found14 = { ...notFound, status: 'found', path: '/opt/pg_dump', version: '14.5' };
const found16 = { ...notFound, status: 'found', path: '/data/tools/postgresql-16/pg_dump', version: '16.2' };
const catalogue = {
	downloadable: false,
	databaseType: 'postgresql',
	toolName: 'pg_dump',
	version: '',
	installInstructions: 'Install via apt:\n  sudo apt install postgresql-client\nThis includes pg_dump, pg_restore, and psql.'
};
const matched = { downloadable: true, databaseType: 'postgresql', toolName: 'pg_dump', version: '16', downloadSizeMb: 95.5, serverMajor: 16 };

describe('tool panel texts', () => {
	it('reads badges and download labels', () => {
		expect(badgeText(null, null)).toBe('Not Found');
		expect(badgeText(found14 as never, { compatible: false })).toBe('Update needed');
		expect(badgeText(found16 as never, { compatible: true })).toBe('Found');
		expect(downloadLabel(matched)).toBe('Download pg_dump 16 (95.5 MB)');
		expect(downloadLabel({ ...catalogue, downloadable: true })).toBe('Download');
	});
});

describe('CliToolPanelStore', () => {
	it('is ready at once for engines without tools', async () => {
		const f = fake({ cli_tools_check_installed: () => null, cli_tools_download_status: () => ({ ...catalogue, toolName: 'native' }) });
		const panel = new CliToolPanelStore('sqlite', 'c1', f.deps);
		expect(panel.ready).toBe(false);
		await panel.check();
		expect(panel.ready).toBe(true);
		expect(panel.needsTools).toBe(false);
		expect(f.calls.map((c) => c.name)).not.toContain('connections_server_version_info');
	});

	it('judges a found tool against the server and offers a version-matched build', async () => {
		const f = fake({
			cli_tools_check_installed: () => found14,
			cli_tools_download_status: (args) => (args?.serverMajor === 16 ? matched : catalogue),
			connections_server_version_info: () => ({ version: 'PostgreSQL 16.2', major: 16 }),
			cli_tools_check_version: () => ({
				compatible: false,
				clientVersion: '14.5',
				serverVersion: 'PostgreSQL 16.2',
				message: 'pg_dump 14.5 is older than the server (major 16). Install pg_dump 16 or newer to back up this server.'
			})
		});
		const panel = new CliToolPanelStore('postgresql', 'c1', f.deps);
		await panel.check();
		expect(panel.found).toBe(true);
		expect(panel.updateNeeded).toBe(true);
		expect(panel.ready).toBe(true);
		expect(panel.serverMajor).toBe(16);
		expect(panel.offer).toEqual(matched);
		const version = f.calls.find((c) => c.name === 'cli_tools_check_version');
		expect(version?.args).toEqual({ databaseType: 'postgresql', serverVersion: 'PostgreSQL 16.2', serverMajor: 16 });
	});

	it("takes the server's major from its version number, not from the text", async () => {
		const verdict = { compatible: true, clientVersion: '16.2' };
		const cases: [unknown, number | undefined, string | undefined][] = [
			// The first number of this text is not the major.
			[{ version: 'EDB 3.1 build (PostgreSQL 16.2 compatible)', major: 16 }, 16, 'EDB 3.1 build (PostgreSQL 16.2 compatible)'],
			[{ version: 'PostgreSQL 16.2', major: null }, undefined, 'PostgreSQL 16.2'],
			[null, undefined, undefined]
		];
		for (const [info, major, version] of cases) {
			const f = fake({
				cli_tools_check_installed: () => found16,
				cli_tools_download_status: () => catalogue,
				connections_server_version_info: () => info,
				cli_tools_check_version: () => verdict
			});
			const panel = new CliToolPanelStore('postgresql', 'c1', f.deps);
			await panel.check();
			expect(panel.serverMajor).toBe(major);
			expect(f.calls.find((c) => c.name === 'cli_tools_check_version')?.args).toEqual({
				databaseType: 'postgresql',
				serverVersion: version,
				serverMajor: major
			});
		}
	});

	it('downloads with progress, the server major only when an update is needed, and checks again', async () => {
		let installed = false;
		const f = fake({
			cli_tools_check_installed: () => (installed ? found16 : found14),
			cli_tools_download_status: (args) => (args?.serverMajor === 16 ? matched : catalogue),
			connections_server_version_info: () => ({ version: 'PostgreSQL 16.2', major: 16 }),
			cli_tools_check_version: () => (installed ? { compatible: true, clientVersion: '16.2' } : { compatible: false, clientVersion: '14.5' }),
			cli_tools_download: (_args, emit) => {
				emit({ phase: 'downloading', percent: 35, bytesDownloaded: 5, bytesTotal: 10, message: 'Downloading... 5 B / 10 B' });
				expect(panel.progress?.percent).toBe(35);
				installed = true;
				return null;
			}
		});
		const panel = new CliToolPanelStore('postgresql', 'c1', f.deps);
		await panel.check();
		await panel.download();
		expect(f.calls.find((c) => c.name === 'cli_tools_download')?.args).toEqual({ databaseType: 'postgresql', major: 16 });
		expect(panel.status?.version).toBe('16.2');
		expect(panel.updateNeeded).toBe(false);
		expect(f.notices).toEqual(['success: CLI tools installed successfully']);
		expect(f.listening()).toBe(0);
		expect(panel.downloading).toBe(false);
	});

	it('reports download failures and tools still missing afterwards', async () => {
		const failing = fake({
			cli_tools_check_installed: () => notFound,
			cli_tools_download_status: () => ({ ...catalogue, downloadable: true }),
			cli_tools_download: () => {
				throw { code: 'BACKUP_010', message: 'Manifest signature verification failed' };
			}
		});
		const panel = new CliToolPanelStore('postgresql', undefined, failing.deps);
		await panel.check();
		await panel.download();
		expect(failing.calls.find((c) => c.name === 'cli_tools_download')?.args).toEqual({ databaseType: 'postgresql', major: undefined });
		expect(panel.downloadError).toBe('Manifest signature verification failed');
		expect(failing.listening()).toBe(0);

		const missing = fake({
			cli_tools_check_installed: () => notFound,
			cli_tools_download_status: () => catalogue,
			cli_tools_download: () => null
		});
		const other = new CliToolPanelStore('postgresql', undefined, missing.deps);
		await other.download();
		expect(missing.notices).toEqual(['error: Download completed but tools were not detected']);
		expect(other.ready).toBe(false);
	});

	it('applies a location and reports what the lookup then finds', async () => {
		let custom = false;
		const f = fake({
			cli_configs_update: (args) => {
				custom = (args?.config as { pathMode: string }).pathMode === 'custom_path';
				return null;
			},
			cli_tools_check_installed: () => (custom ? found16 : notFound),
			cli_tools_download_status: () => catalogue,
			cli_tools_check_version: () => ({ compatible: true, clientVersion: '16.2' })
		});
		const panel = new CliToolPanelStore('postgresql', undefined, f.deps);
		panel.pathMode = 'custom_path';
		panel.customPath = '  /opt/pg 16/pg_dump ';
		await panel.applyLocation();
		expect(f.calls[0]).toEqual({
			name: 'cli_configs_update',
			args: { config: { databaseType: 'postgresql', pathMode: 'custom_path', customPath: '/opt/pg 16/pg_dump' } }
		});
		panel.pathMode = 'auto_detect';
		await panel.applyLocation();
		expect((f.calls.at(-3)?.args?.config as Record<string, unknown>).customPath).toBeUndefined();
		expect(f.notices).toEqual(['success: CLI tool configuration updated', 'error: Tool not found with the specified configuration']);

		const broken = fake({ cli_configs_update: () => Promise.reject(new Error('x')) });
		await new CliToolPanelStore('postgresql', undefined, broken.deps).applyLocation();
		expect(broken.notices).toEqual(['error: Failed to apply configuration']);
		await new CliToolPanelStore('postgresql', undefined, broken.deps).recheck();
		expect(broken.notices.at(-1)).toBe('error: Failed to check CLI tools');
	});
});
