// Wrappers of the connection and key commands. Each change answers with a fresh connection status;
// the page keeps only the latest one and reads the settings from nowhere else.

import { invoke, type IpcTransport } from "../bridge";

export interface ConnectionSettings {
  origin: string;
  profile: string;
  effort: string;
  providerSlots?: string[];
  generationMode?: string | null;
}

export interface ProviderStatus {
  provider: string;
  configured: boolean;
  credentialIssue?: string;
}

export interface ApiStatus {
  settings: ConnectionSettings;
  provider: string;
  model: string;
  kovraKey: boolean;
  providerKey: boolean;
  workspaceId: string;
  activeRequests: number;
  providers: ProviderStatus[];
  /** Only in the reply of a save: what the save did besides writing the settings. */
  settingsNotice?: string;
  /** Only in the reply of a save: the settings were saved, but the keyring could not be read. */
  keyringIssue?: string;
}

/** The origin shown while no connection status exists (Browser preview). */
export const kDefaultOrigin = "https://api.kovra.invalid";

export const getApiStatus = (transport?: IpcTransport) => invoke<ApiStatus>("api_status", {}, transport);
export const configureConnection = (settings: ConnectionSettings, transport?: IpcTransport) =>
  invoke<ApiStatus>("configure_connection", { settings }, transport);
export const chooseGeneration = (profile: string, effort?: string | null, transport?: IpcTransport) =>
  invoke<ApiStatus>("choose_generation", { profile, effort: effort ?? null }, transport);
export const promptCredential = (slot: string, transport?: IpcTransport) =>
  invoke<ApiStatus>("prompt_credential", { slot }, transport);
export const removeCredential = (slot: string, transport?: IpcTransport) =>
  invoke<ApiStatus>("remove_credential", { slot }, transport);
export const saveProviderCredential = (provider: string, key: string, transport?: IpcTransport) =>
  invoke<ApiStatus>("save_provider_credential", { provider, key }, transport);
export const removeProviderCredential = (provider: string, transport?: IpcTransport) =>
  invoke<ApiStatus>("remove_provider_credential", { provider }, transport);
export const openProviderKeyPage = (provider: string, transport?: IpcTransport) =>
  invoke<unknown>("open_provider_key_page", { provider }, transport);

/** Whether the provider's key is stored and passed the native key check. */
export function providerKeyReady(status: ApiStatus | null | undefined, provider: string): boolean {
  if (!status) return false;
  const entry = status.providers?.find((item) => item.provider === provider);
  if (entry && typeof entry.configured === "boolean") return entry.configured && !entry.credentialIssue;
  return status.provider === provider && status.providerKey === true;
}
