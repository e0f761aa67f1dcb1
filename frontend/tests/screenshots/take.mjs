/**
 * Screenshots of the built front end in headless Chromium, with the stand-in
 * bridge answering the commands. For looking at the screens, not for comparing:
 *   npm run build && node tests/screenshots/take.mjs [output folder]
 */
import { createReadStream, existsSync, mkdirSync, readFileSync, statSync } from 'node:fs';
import { createServer } from 'node:http';
import { extname, join, normalize, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

const here = fileURLToPath(new URL('.', import.meta.url));
const root = resolve(here, '../../build');
const out = resolve(process.argv[2] ?? '/tmp/korvanest-screenshots');
const standIn = readFileSync(resolve(here, '../stand-in/bridge.js'), 'utf8');
mkdirSync(out, { recursive: true });

const TYPES = {
	'.html': 'text/html',
	'.js': 'text/javascript',
	'.css': 'text/css',
	'.json': 'application/json',
	'.png': 'image/png',
	'.woff2': 'font/woff2'
};

const POLICY =
	"default-src 'self'; connect-src 'self' ipc: http://ipc.localhost; style-src 'self' 'unsafe-inline'; script-src 'self' 'unsafe-inline'";

/** Serves build/ and answers every other path with index.html, as the shell does. */
function serve() {
	const server = createServer((req, res) => {
		const path = decodeURIComponent(new URL(req.url ?? '/', 'http://x').pathname);
		let file = normalize(join(root, path));
		if (!file.startsWith(root) || !existsSync(file) || statSync(file).isDirectory()) file = join(root, 'index.html');
		res.setHeader('Content-Type', TYPES[extname(file)] ?? 'application/octet-stream');
		// The shell's page policy, so that anything it would block shows up here too.
		if (file.endsWith('.html')) res.setHeader('Content-Security-Policy', POLICY);
		createReadStream(file).pipe(res);
	});
	return new Promise((done) => server.listen(0, '127.0.0.1', () => done(server)));
}

const server = await serve();
const base = `http://127.0.0.1:${server.address().port}`;
const browser = await chromium.launch({
	executablePath: '/usr/bin/chromium',
	args: [
		'--no-sandbox',
		'--disable-gpu',
		'--disable-quic',
		'--no-first-run',
		'--disable-background-networking',
		'--disable-component-update',
		'--disable-sync'
	]
});

async function page(theme, fixture) {
	const context = await browser.newContext({ viewport: { width: 1200, height: 800 }, deviceScaleFactor: 1 });
	await context.addInitScript(
		([mode, data]) => {
			localStorage.setItem('korvanest:theme-mode', mode);
			window.__KORVANEST_FIXTURE__ = data;
		},
		[theme, fixture]
	);
	await context.addInitScript(standIn);
	const p = await context.newPage();
	const problems = [];
	p.on('pageerror', (e) => problems.push(`pageerror: ${e.message}`));
	p.on('console', (m) => m.type() === 'error' && problems.push(`console: ${m.text()}`));
	await p.goto(base + '/');
	await p.waitForLoadState('networkidle');
	return { p, context, problems };
}

async function shot(p, name) {
	await p.evaluate(() => document.fonts.ready);
	await p.waitForTimeout(250);
	await p.screenshot({ path: join(out, `${name}.png`) });
	console.log('wrote', join(out, `${name}.png`));
}

async function openEditor(p, engine) {
	await p.getByRole('button', { name: 'New connection', exact: true }).first().click();
	await p.locator(`[data-engine="${engine}"]`).click();
	await p.getByRole('button', { name: 'Continue' }).click();
	await p.getByTestId('connection-editor').waitFor();
}

for (const theme of ['light', 'dark']) {
	{
		const { p, context, problems } = await page(theme, { library: 'empty' });
		await p.getByTestId('welcome-panel').waitFor();
		await shot(p, `home-empty-${theme}`);
		if (problems.length) console.log(problems.join('\n'));
		await context.close();
	}
	{
		const { p, context, problems } = await page(theme, { library: 'grouped', recent: ['c-orders', 'c-local-pg', 'c-billing', 'c-sessions', 'c-sample'] });
		await p.getByText('orders-primary').first().waitFor();
		await shot(p, `home-grouped-${theme}`);
		await p.getByText('orders-primary').first().click();
		await shot(p, `home-card-${theme}`);
		await p.getByText('warehouse-eu').first().click({ button: 'right' });
		await shot(p, `menu-connection-${theme}`);
		await p.keyboard.press('Escape');

		await p.getByRole('button', { name: 'New connection', exact: true }).first().click();
		await p.locator('[data-engine="postgresql"]').click();
		await shot(p, `editor-picker-${theme}`);
		await p.getByRole('button', { name: 'Import from URL' }).click();
		await p.locator('#database-url').fill('rediss://:pw@cache.example.com/3');
		await shot(p, `editor-url-${theme}`);
		await p.keyboard.press('Escape');

		await p.getByRole('button', { name: 'Actions' }).click();
		await p.getByRole('menuitem', { name: 'Export connections' }).click();
		await p.locator('#export-password').fill('one');
		await p.locator('#export-confirm').fill('two');
		await shot(p, `export-${theme}`);
		await p.keyboard.press('Escape');
		await p.getByRole('button', { name: 'Actions' }).click();
		await p.getByRole('menuitem', { name: 'Import connections' }).click();
		await shot(p, `import-${theme}`);
		await p.keyboard.press('Escape');

		await p.evaluate(() => window.__standIn.setRuntime('c-local-pg', 'error', 'server closed the connection unexpectedly'));
		await openEditor(p, 'postgresql');
		await p.getByRole('button', { name: 'Organize' }).click();
		await p.locator('#conn-tags').click();
		await shot(p, `editor-organize-${theme}`);
		await p.keyboard.press('Escape');
		await p.keyboard.press('Escape');

		await openEditor(p, 'postgresql');
		await p.locator('#conn-host').fill('wrong-password.db.internal');
		await p.locator('#conn-database').fill('orders');
		await p.locator('#conn-username').fill('app');
		await p.getByRole('button', { name: 'Test connection' }).click();
		await p.getByTestId('test-result').waitFor();
		await shot(p, `editor-postgresql-${theme}`);
		await p.getByRole('button', { name: 'SSL/TLS' }).click();
		await shot(p, `editor-postgresql-ssl-${theme}`);
		await p.keyboard.press('Escape');

		await openEditor(p, 'sqlite');
		await shot(p, `editor-sqlite-${theme}`);
		await p.keyboard.press('Escape');

		await openEditor(p, 'redis');
		await p.getByRole('button', { name: 'SSH Tunnel' }).click();
		await p.getByRole('switch').click();
		await shot(p, `editor-redis-ssh-${theme}`);
		await p.getByRole('button', { name: 'General' }).click();
		await shot(p, `editor-redis-${theme}`);
		await p.keyboard.press('Escape');

		await p.evaluate(() =>
			window.__standIn.emit('ssh-host-key-prompt', {
				requestId: 'r-1',
				host: 'bastion.eu.example.com',
				port: 22,
				fingerprint: 'SHA256:q3V7ZJxYb5n0mJc9kYh1x3pUo7F6wQm2tLzR8aXy0cE'
			})
		);
		await p.getByTestId('host-key-prompt').waitFor();
		await shot(p, `host-key-prompt-${theme}`);
		if (problems.length) console.log(problems.join('\n'));
		await context.close();
	}
}

// The workspace: a 10,000-row query result and a table with a pending edit.
for (const theme of ['light', 'dark']) {
	const { p, context, problems } = await page(theme, { library: 'grouped' });
	await p.goto(base + '/connections/c-orders');
	await p.getByTestId('table-list-item').first().waitFor();
	await p.getByTestId('new-query-tab').click();
	await p.getByTestId('query-editor-input').click();
	await p.keyboard.type('SELECT n, label, amount, region, seen_at FROM generate_series(1, 10000) AS n');
	await p.keyboard.press('Escape');
	await p.getByTestId('query-run').click();
	await p.getByTestId('grid-row').first().waitFor();
	await p.getByTestId('pager-range').click();
	await p.getByLabel('Limit page size to').fill('10000');
	await p.keyboard.press('Enter');
	await p.locator('[data-testid="data-grid"][data-row-count="10000"]').waitFor();
	await p.getByTestId('toggle-terminal').click();
	await shot(p, `workspace-query-10k-${theme}`);
	const drawn = await p.getByTestId('grid-row').count();
	console.log(`10,000-row result: ${drawn} rows in the page`);
	await p.getByTestId('data-grid-viewport').evaluate((el) => (el.scrollTop = el.scrollHeight));
	await shot(p, `workspace-query-10k-end-${theme}`);
	await p.getByTestId('toggle-terminal').click();

	await p.locator('[data-testid="table-list-item"][data-table="customers"]').dblclick();
	await p.locator('[data-testid="table-view"] [data-testid="grid-cell"][data-row-index="1"][data-col-field="name"]').waitFor();
	await p.locator('[data-testid="table-view"] [data-testid="grid-cell"][data-row-index="1"][data-col-field="name"]').dblclick();
	await p.getByTestId('grid-cell-editor').fill('Customer Two (renamed)');
	await p.keyboard.press('Enter');
	await p.locator('[data-testid="table-view"] [data-testid="grid-cell"][data-row-index="4"][data-col-field="email"]').click({ button: 'right' });
	await p.getByRole('menuitem', { name: 'Set NULL' }).click();
	await shot(p, `workspace-table-edit-${theme}`);
	await p.getByTestId('pending-preview').click();
	await p.getByTestId('pending-preview-dialog').waitFor();
	await shot(p, `workspace-table-preview-${theme}`);
	await p.keyboard.press('Escape');
	await p.locator('[data-testid="table-list-item"][data-table="audit_log"]').dblclick();
	await p.getByTestId('grid-read-only-reason').waitFor();
	await shot(p, `workspace-table-no-key-${theme}`);
	if (problems.length) console.log(problems.join('\n'));
	await context.close();
}

await browser.close();
server.close();
