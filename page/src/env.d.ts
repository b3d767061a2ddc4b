/// <reference types="vite/client" />

declare const __FERRYHOLD_SETTINGS__: {
  SIGNALING_URL: string;
  SHARE_SITE_ORIGIN: string;
  UPDATE_ENDPOINT: string;
  STUN_HOSTS: [string, string, string];
  VERSION: string;
};

/** True in builds made for the end-to-end tests, which reach the page's modules through window. */
declare const __FERRYHOLD_TEST_HOOKS__: boolean;
