// A connection status for tests: the ChatGPT profile at medium effort with the Kovra key and the keys
// of the given providers (OpenAI by default) stored.
import type { ApiStatus } from "../connection/api";

const kProviders = ["anthropic", "openai", "zai_general", "openrouter", "deepseek", "google"];

export function readyStatus(change: Partial<ApiStatus> = {}, configured: string[] = ["openai"]): ApiStatus {
  return {
    settings: { origin: "https://k.example", profile: "chatgpt", effort: "medium" },
    provider: "openai",
    model: "gpt-5.6-luna",
    kovraKey: true,
    providerKey: true,
    workspaceId: "workspace-1",
    activeRequests: 0,
    providers: kProviders.map((provider) => ({ provider, configured: configured.includes(provider) })),
    ...change,
  };
}
