// Values fixed when the page is built (see vite.config.ts).
declare const __CORVANE_SIGNAL_ENDPOINT__: string;
declare const __CORVANE_STUN_URLS__: readonly string[];
