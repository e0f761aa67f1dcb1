/** The maker's current campaign, shown as a badge until it ends. */
import { invokeQuiet } from '$lib/client/invoke';

export interface ActivePromo {
	campaignId: string;
	headline: string;
	ctaLabel: string;
	url: string;
	endsAt: number;
}

/** The longest delay a timer accepts. */
const MAX_TIMER_MS = 2_147_483_647;

export class PromoStore {
	#promo = $state<ActivePromo | null>(null);
	#timer: ReturnType<typeof setTimeout> | null = null;
	#now: () => number;

	constructor(now: () => number = Date.now) {
		this.#now = now;
	}

	get activePromo(): ActivePromo | null {
		const p = this.#promo;
		return p && p.endsAt * 1000 > this.#now() ? p : null;
	}

	hydrate(promo: ActivePromo | null): void {
		if (this.#timer) clearTimeout(this.#timer);
		this.#timer = null;
		if (!promo) {
			this.#promo = null;
			return;
		}
		const remaining = promo.endsAt * 1000 - this.#now();
		if (remaining <= 0) {
			this.#promo = null;
			return;
		}
		this.#promo = promo;
		if (remaining <= MAX_TIMER_MS) {
			this.#timer = setTimeout(() => {
				this.#timer = null;
				this.#promo = null;
			}, remaining);
		}
	}

	async fetch(get: () => Promise<ActivePromo | null> = () => invokeQuiet<ActivePromo | null>('promo_get')) {
		try {
			this.hydrate(await get());
		} catch (error) {
			console.warn('[promo] fetch failed', error);
			this.hydrate(null);
		}
	}
}

export const promoStore = new PromoStore();
