/// <reference types="vite/client" />

interface ImportMetaEnv {
  readonly VITE_GEARLOFT_CHANNEL_URL?: string;
}
