import { readFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import { dirname, join } from 'node:path';
import { sveltekit } from '@sveltejs/kit/vite';
import tailwindcss from '@tailwindcss/vite';
import type { Plugin } from 'vite';
import { defineConfig } from 'vitest/config';

/**
 * Packs the monospace face (JetBrains Mono, SIL Open Font License, from the
 * @fontsource package) at /fonts/, in the weights the styles use. The dev
 * server answers the same paths from node_modules.
 */
const WEIGHTS = [400, 500, 600, 700];
const fileName = (weight: number) => `jetbrains-mono-latin-${weight}-normal.woff2`;

function fontsDir(): string {
	const require = createRequire(import.meta.url);
	return join(dirname(require.resolve('@fontsource/jetbrains-mono/package.json')), 'files');
}

function monospaceFonts(): Plugin {
	const dir = fontsDir();
	return {
		name: 'korvanest-monospace-fonts',
		configureServer(server) {
			server.middlewares.use((req: { url?: string }, res, next) => {
				const match = /^\/fonts\/(jetbrains-mono-latin-(\d+)-normal\.woff2)$/.exec(req.url ?? '');
				if (!match || !WEIGHTS.includes(Number(match[2]))) return next();
				res.setHeader('Content-Type', 'font/woff2');
				res.end(readFileSync(join(dir, match[1]!)));
			});
		},
		generateBundle(options) {
			// Only the client build carries the page's files.
			if (options.format !== 'es' || this.environment?.name === 'ssr') return;
			for (const weight of WEIGHTS) {
				this.emitFile({
					type: 'asset',
					fileName: `fonts/${fileName(weight)}`,
					source: readFileSync(join(dir, fileName(weight)))
				});
			}
		}
	};
}

export default defineConfig({
	plugins: [tailwindcss(), sveltekit(), monospaceFonts()],
	build: {
		// Inlined assets would become data: URLs the page policy does not allow.
		assetsInlineLimit: 0
	},
	// Stores are tested with the browser build of Svelte, whose runes are reactive.
	resolve: process.env.VITEST ? { conditions: ['browser'] } : undefined,
	test: {
		include: ['src/**/*.test.ts'],
		environment: 'node',
		// The diagram layouts and the large-list cases take seconds on a busy
		// machine: a case fails on its result, not on the default 5 s.
		testTimeout: 30_000
	}
});
