import { sveltekit } from '@sveltejs/kit/vite';
import tailwindcss from '@tailwindcss/vite';
import { defineConfig } from 'vitest/config';

export default defineConfig({
	plugins: [tailwindcss(), sveltekit()],
	build: {
		// Inlined assets would become data: URLs the page policy does not allow.
		assetsInlineLimit: 0
	},
	test: {
		include: ['src/**/*.test.ts'],
		environment: 'node'
	}
});
